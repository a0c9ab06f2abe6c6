#include "src/lib/settings.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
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

    // Where reading stopped: after a failure, the byte it failed at.
    size_t position() const { return i_; }

    std::optional<SettingsFile> read() {
        SettingsFile file;
        if (!read_into(file)) return std::nullopt;
        return file;
    }

private:
    bool read_into(SettingsFile& file) {
        Settings& out = file.values;
        skip_ws();
        const int c = peek();
        if (c == '{') {
            if (!read_object(out, file.other_members)) return false;
        } else if (c == '[') {
            if (!read_array(out)) return false;
        } else {
            return false;  // scalars, a byte-order mark, an empty or blank file
        }
        skip_ws();
        return i_ == s_.size();
    }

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

    bool read_object(Settings& out, std::vector<SettingsFile::Member>& others) {
        eat('{');
        skip_ws();
        if (eat('}')) return true;
        bool seen_port = false;
        bool seen_keep_awake = false;
        for (;;) {
            skip_ws();
            const size_t key_at = i_;
            std::string key;
            if (!read_string(&key) || !shell::is_utf8(key)) return false;
            const size_t key_end = i_;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (key == "port") {
                if (seen_port || !read_port(out.port)) return false;
                seen_port = true;
            } else if (key == "keep_awake") {
                if (seen_keep_awake || !read_bool(out.keep_awake)) return false;
                seen_keep_awake = true;
            } else {
                const size_t value_at = i_;
                if (!skip_value()) return false;
                // Kept as the file spells them, so that a rewrite carries them over unchanged.
                others.push_back({std::string(s_.substr(key_at, key_end - key_at)),
                                  std::string(s_.substr(value_at, i_ - value_at))});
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

std::string failure_place(std::string_view bytes, size_t at) {
    at = std::min(at, bytes.size());
    const std::string_view before = bytes.substr(0, at);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "not valid settings at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where a write of the file goes: through a symbolic link to what it names, also when that file does not
// exist yet (a folder of dotfiles not filled in), so that the link stays a link.
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // As many hops as the system follows itself; a loop is left to the write, which fails on it.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return at;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return path;
}

}  // namespace

shell::Result<SettingsFile> parse_settings_file(std::string_view bytes) {
    StrictReader reader(bytes);
    if (auto file = reader.read()) return std::move(*file);
    return shell::err(failure_place(bytes, reader.position()));
}

std::optional<Settings> parse_settings(std::string_view bytes) {
    auto file = parse_settings_file(bytes);
    if (!file.ok()) return std::nullopt;
    return file->values;
}

shell::Result<std::optional<SettingsFile>> read_settings_file(const std::filesystem::path& path) {
    auto bytes = shell::read_file_if_present(path, SETTINGS_MAX_BYTES);
    const auto cannot = [&path](const std::string& why) {
        return shell::err("cannot read the settings in " + path.string() + ": " + why);
    };
    if (!bytes.ok()) return cannot(bytes.error());
    if (!*bytes) return std::optional<SettingsFile>();
    auto file = parse_settings_file(**bytes);
    if (!file.ok()) return cannot(file.error());
    return std::optional<SettingsFile>(std::move(*file));
}

Settings load_settings_at(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    auto file = read_settings_file(*path);
    if (!file.ok()) {
        std::fprintf(stderr, "%s; the defaults apply\n", file.error().c_str());
        return {};
    }
    if (!*file) return {};
    return (*file)->values;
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

void write_settings_file(const SettingsFile& file, std::string& out) {
    write_settings(file.values, out);
    if (file.other_members.empty()) return;
    // The record's two lines, then each further member as the file had it, before the closing brace.
    std::string others;
    for (const auto& member : file.other_members) others += ",\n  " + member.key + ": " + member.value;
    out.insert(out.size() - 2, others);
}

shell::Status store_keep_awake(const std::optional<std::filesystem::path>& path, bool on) {
    if (!path) return shell::err("no config directory");
    // A file that is there but cannot be read is the user's to mend: it is never replaced by defaults.
    auto current = read_settings_file(*path);
    if (!current.ok()) return std::move(current).take_error();
    if (const auto folder = path->parent_path(); !folder.empty()) {
        if (auto made = shell::create_dir_all(folder); !made.ok()) return made;
    }
    SettingsFile next = current->value_or(SettingsFile{});
    next.values.keep_awake = on;
    std::string text;
    write_settings_file(next, text);
    return shell::write_file_atomic(write_target(*path), text);
}

}  // namespace vintrel
