// A JSON body of byte values read element by element gives the bytes, or the text of the first value that
// is not one, exactly as a parse of the whole body followed by a look at each element would.
#include "shell/core/json_body.hpp"

#include <gtest/gtest.h>

#include "shell/core/args.hpp"

namespace {

using nlohmann::json;

// The reference: the body parsed whole, then its elements looked at in order.
shell::Result<std::string> whole_then_elements(std::string_view text) {
    auto parsed = shell::parse_json_body(text);
    if (!parsed.ok()) return std::move(parsed).take_error();
    const json& j = *parsed;
    if (!j.is_array()) return shell::err(shell::args::invalid_type(j, "a sequence"));
    std::string out;
    for (const auto& e : j) {
        if (!e.is_number_integer()) return shell::err(shell::args::invalid_type(e, "u8"));
        if ((e.is_number_unsigned() && e.get<std::uint64_t>() > 255) ||
            (!e.is_number_unsigned() && (e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)))
            return shell::err(shell::args::invalid_value(e, "u8"));
        out += static_cast<char>(e.get<int>());
    }
    return out;
}

TEST(JsonBody, AByteArrayReadElementByElementMatchesTheWholeParse) {
    const struct {
        const char* text;
        const char* outcome;  // the bytes, or the refusal; null: as the reference has it
    } cases[] = {
        {"[104, 105]", "hi"},
        {" [ 0 , 255 ] ", "\x00\xff"},
        {"[]", ""},
        {"", "invalid type: map, expected a sequence"},
        {"{\"a\": [1]}", "invalid type: map, expected a sequence"},
        {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
        {"7", "invalid type: integer `7`, expected a sequence"},
        {"null", "invalid type: unit value, expected a sequence"},
        {"[1, 256]", "invalid value: integer `256`, expected u8"},
        {"[1, -1]", "invalid value: integer `-1`, expected u8"},
        {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
        {"[1e2]", nullptr},
        {"[true]", "invalid type: boolean `true`, expected u8"},
        {"[1, [2, 3], 300]", "invalid type: sequence, expected u8"},
        {"[{\"a\": 1}, 2]", "invalid type: map, expected u8"},
        {"[1, \"x\"]", "invalid type: string \"x\", expected u8"},
        {"[99999999999999999999999]", nullptr},
        // Not JSON at all, even after a value that is not a byte: refused as unreadable.
        {"[1, 256", shell::JSON_UNREADABLE_TEXT},
        {"[1, 2] 3", shell::JSON_UNREADABLE_TEXT},
        {"[1, 300, }", shell::JSON_UNREADABLE_TEXT},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        const auto read = shell::read_byte_array(text);
        const auto reference = whole_then_elements(text);
        const std::string got = read.ok() ? *read : read.error();
        const std::string want = reference.ok() ? *reference : reference.error();
        EXPECT_EQ(read.ok(), reference.ok()) << text;
        EXPECT_EQ(got, want) << text;
        if (!c.outcome) continue;
        const std::string expected = text == " [ 0 , 255 ] " ? std::string("\x00\xff", 2) : c.outcome;
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(JsonBody, ALargeArrayIsReadIntoItsBytes) {
    std::string text = "[";
    std::string expected;
    for (int i = 0; i < 1 << 20; ++i) {
        text += std::to_string(i % 256) + ",";
        expected += static_cast<char>(i % 256);
    }
    text.back() = ']';
    const auto read = shell::read_byte_array(text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(*read == expected);
}

TEST(JsonBody, NamedArgumentsParseWholeAndAnEmptyBodyIsTheEmptyObject) {
    EXPECT_EQ(shell::parse_json_body("").value_or(nullptr), json::object());
    EXPECT_EQ(shell::parse_json_body("{\"on\": true}").value_or(nullptr), json({{"on", true}}));
    const auto bad = shell::parse_json_body("{\"on\": ");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), shell::JSON_UNREADABLE_TEXT);
}

// A NUL byte is no part of any JSON text: a body holding one is refused whole, never read up to it.
TEST(JsonBody, ABodyHoldingANulByteIsRefusedBothWays) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "{\"on\":true}\0}}}"s, "[104, 105]\0]"s, "\0"s, "{\"a\": \"x\0y\"}"s, "[1,\0 2]"s,
    };
    for (const auto& text : cases) {
        const auto named = shell::parse_json_body(text);
        EXPECT_EQ(named.ok() ? named->dump() : named.error(), shell::JSON_UNREADABLE_TEXT) << json(text);
        const auto bytes = shell::read_byte_array(text);
        EXPECT_EQ(bytes.ok() ? json(*bytes).dump() : bytes.error(), shell::JSON_UNREADABLE_TEXT)
            << json(text);
    }
}

}  // namespace
