#include "shell/core/json_body.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "shell/core/args.hpp"

namespace shell {
namespace {

using nlohmann::json;

std::string_view or_empty_object(std::string_view text) { return text.empty() ? "{}" : text; }

// Takes the elements of a top-level array as bytes. After the first value that is not one, it only
// follows the text to its end: a body that is not JSON at all is refused as that, as when it is parsed
// whole.
class ByteArrayReader : public nlohmann::json_sax<json> {
public:
    explicit ByteArrayReader(std::string& out) : out_(out) {}
    std::optional<std::string> wrong;  // the text of the first value that is not a byte

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override {
        if (in_array() && !wrong && v >= 0 && v <= 255) return byte(static_cast<unsigned>(v));
        return value(json(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (in_array() && !wrong && v <= 255) return byte(static_cast<unsigned>(v));
        return value(json(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override { return value(json(std::move(v))); }
    bool binary(binary_t&) override { return value(json::binary({})); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return open(json::array());
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool in_array() const { return depth_ == 1; }
    bool byte(unsigned v) {
        out_ += static_cast<char>(v);
        return true;
    }
    // A value that is not a byte of the array: the array itself when it stands at the top, else an
    // element (or something inside one, which the element's own text already covers).
    bool value(const json& v) {
        if (wrong) return true;
        if (depth_ == 0) {
            wrong = args::invalid_type(v, "a sequence");
        } else if (depth_ == 1) {
            wrong = v.is_number_integer() ? args::invalid_value(v, "u8") : args::invalid_type(v, "u8");
        }
        return true;
    }
    bool open(const json& kind) {
        value(kind);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::string& out_;
    std::size_t depth_ = 0;
};

}  // namespace

bool is_json_array(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '[';
}

// The parser takes a NUL byte for the end of its input and would read what came before it as the whole
// body ({"on":true}\0}}} as {"on":true}); JSON has no raw NUL anywhere, so such a body is not JSON.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<json> parse_json_body(std::string_view text) {
    if (holds_nul(text)) return err(JSON_UNREADABLE_TEXT);
    try {
        json parsed = json::parse(or_empty_object(text), nullptr, false);
        if (parsed.is_discarded()) return err(JSON_UNREADABLE_TEXT);
        return parsed;
    } catch (const std::exception&) {  // no room for the value
        return err(JSON_UNREADABLE_TEXT);
    }
}

Result<std::string> read_byte_array(std::string_view text) {
    if (holds_nul(text)) return err(JSON_UNREADABLE_TEXT);
    text = or_empty_object(text);
    std::string bytes;
    try {
        // Every element takes two characters at least, with its comma.
        bytes.reserve(text.size() / 2 + 1);
        ByteArrayReader reader(bytes);
        if (!json::sax_parse(text, &reader)) return err(JSON_UNREADABLE_TEXT);
        if (reader.wrong) return err(std::move(*reader.wrong));
    } catch (const std::exception&) {  // no room for the bytes
        return err(JSON_UNREADABLE_TEXT);
    }
    return bytes;
}

}  // namespace shell
