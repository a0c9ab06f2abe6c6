#include "src/lib/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

#include "shell/base/utf8.hpp"
#include "shell/paths/fsutil.hpp"

namespace vintrel {
namespace {

// The program writes at most 40 bytes. A larger file is none it wrote, and read whole, a huge one would
// hold the start and take as much memory.
constexpr std::size_t SETTINGS_MAX_BYTES = 64 * 1024;

// A hand-written reader, because no JSON library at hand follows the file's rules: nlohmann-json's lexer
// (under its DOM and SAX interfaces alike) rejects invalid UTF-8 in every string, while strings inside
// skipped values must be checked only for escapes and raw control characters, and only keys must be
// UTF-8. Otherwise this is strict RFC 8259, and it never recurses, so skipped values may nest to any
// depth.
class StrictReader {
public:
    explicit StrictReader(std::string_view text) : s_(text) {}

    std::optional<Settings> read() {
        Settings out;
        skip_ws();
        const int c = peek();
        if (c == '{') {
            if (!read_object(out)) return std::nullopt;
        } else if (c == '[') {
            if (!read_array(out)) return std::nullopt;
        } else {
            return std::nullopt;  // scalars, a byte-order mark, an empty or blank file
        }
        skip_ws();
        if (i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++i_;
        return true;
    }

    // JSON whitespace only: a form feed, a vertical tab or a byte-order mark is not.
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    static int hex_value(int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(unsigned& value) {
        if (s_.size() - i_ < 4) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(static_cast<unsigned char>(s_[i_++]));
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    // A string at the current quote. With `out`, escapes are resolved into it and a \u escape must form
    // a scalar value (a lone surrogate cannot become UTF-8); without it, only escapes and raw control
    // characters are checked.
    bool read_string(std::string* out) {
        if (!eat('"')) return false;
        for (;;) {
            const int c = peek();
            if (c < 0) return false;
            ++i_;
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                if (out) *out += static_cast<char>(c);
                continue;
            }
            const int e = peek();
            if (e < 0) return false;
            ++i_;
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (!out) continue;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (!eat('\\') || !eat('u') || !read_hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    shell::append_utf8(*out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out) *out += plain;
        }
    }

    // Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Written out because
    // GLib's validator refuses NUL bytes, which a key may hold through \u0000.
    // The port: a plain non-negative integer up to 65535; no sign, fraction, exponent or leading zero.
    bool read_port(std::uint16_t& port) {
        if (!is_digit(peek())) return false;
        unsigned value = 0;
        if (peek() == '0') {
            ++i_;
            if (is_digit(peek())) return false;
        } else {
            while (is_digit(peek())) {
                value = value * 10 + static_cast<unsigned>(s_[i_++] - '0');
                if (value > 65535) return false;
            }
        }
        if (peek() == '.' || peek() == 'e' || peek() == 'E') return false;
        port = static_cast<std::uint16_t>(value);
        return true;
    }

    bool eat_literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool read_bool(bool& value) {
        if (eat_literal("true")) {
            value = true;
            return true;
        }
        if (eat_literal("false")) {
            value = false;
            return true;
        }
        return false;
    }

    bool skip_number() {
        eat('-');
        if (eat('0')) {
            // no further integer digits after a leading zero
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++i_;
        } else {
            return false;
        }
        if (eat('.')) {
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        if (eat('e') || eat('E')) {
            if (!eat('+')) eat('-');
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        return true;
    }

    bool skip_member_key() {
        skip_ws();
        if (!read_string(nullptr)) return false;
        skip_ws();
        return eat(':');
    }

    // Skips one value of any kind and depth, checking its syntax, with an explicit stack of open
    // containers instead of recursion.
    bool skip_value() {
        std::vector<char> open;
        for (;;) {
            skip_ws();
            const int c = peek();
            if (c == '{' || c == '[') {
                ++i_;
                skip_ws();
                if (eat(c == '{' ? '}' : ']')) {
                    // empty container: a complete value
                } else {
                    open.push_back(static_cast<char>(c));
                    if (c == '{' && !skip_member_key()) return false;
                    continue;
                }
            } else if (c == '"') {
                if (!read_string(nullptr)) return false;
            } else if (c == '-' || is_digit(c)) {
                if (!skip_number()) return false;
            } else if (!eat_literal("true") && !eat_literal("false") && !eat_literal("null")) {
                return false;
            }
            // A value is complete: close finished containers, or go on to the next element.
            for (;;) {
                if (open.empty()) return true;
                skip_ws();
                if (eat(',')) {
                    if (open.back() == '{' && !skip_member_key()) return false;
                    break;
                }
                if (eat(open.back() == '{' ? '}' : ']')) {
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

    bool read_object(Settings& out) {
        eat('{');
        skip_ws();
        if (eat('}')) return true;
        bool seen_port = false;
        bool seen_keep_awake = false;
        for (;;) {
            skip_ws();
            std::string key;
            if (!read_string(&key) || !shell::is_utf8(key)) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (key == "port") {
                if (seen_port || !read_port(out.port)) return false;
                seen_port = true;
            } else if (key == "keep_awake") {
                if (seen_keep_awake || !read_bool(out.keep_awake)) return false;
                seen_keep_awake = true;
            } else if (!skip_value()) {
                return false;
            }
            skip_ws();
            if (eat(',')) continue;
            return eat('}');
        }
    }

    bool read_array(Settings& out) {
        eat('[');
        skip_ws();
        if (eat(']')) return true;
        for (int index = 0;; ++index) {
            skip_ws();
            if (index == 0) {
                if (!read_port(out.port)) return false;
            } else if (index == 1) {
                if (!read_bool(out.keep_awake)) return false;
            } else {
                return false;
            }
            skip_ws();
            if (eat(',')) continue;
            return eat(']');
        }
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::optional<Settings> parse_settings(std::string_view bytes) { return StrictReader(bytes).read(); }

Settings load_settings_at(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    auto bytes = shell::read_file_if_present(*path, SETTINGS_MAX_BYTES);
    if (!bytes.ok()) {
        std::fprintf(stderr, "cannot read the settings in %s: %s; the defaults apply\n", path->c_str(),
                     bytes.error().c_str());
        return {};
    }
    if (!*bytes) return {};
    return parse_settings(**bytes).value_or(Settings{});
}

std::optional<std::filesystem::path> settings_path_from(
    const shell::Result<std::filesystem::path>& config_dir) {
    if (!config_dir.ok()) return std::nullopt;
    return *config_dir / "settings.json";
}

void write_settings(const Settings& settings, std::string& out) {
    const nlohmann::ordered_json doc = {{"port", settings.port}, {"keep_awake", settings.keep_awake}};
    out += doc.dump(2);
}

shell::Status store_keep_awake(const std::optional<std::filesystem::path>& path, bool on) {
    const Settings current = load_settings_at(path);
    if (!path) return shell::err("no config directory");
    if (const auto folder = path->parent_path(); !folder.empty()) {
        if (auto made = shell::create_dir_all(folder); !made.ok()) return made;
    }
    std::string text;
    write_settings(Settings{current.port, on}, text);
    return shell::write_file_atomic(*path, text);
}

}  // namespace vintrel
