// The script that writes onto the start page: its JSON string form must survive any text.
#include <gtest/gtest.h>

#include "src/server/start.hpp"

namespace {

TEST(StatusScript, EscapesExactlyQuotesBackslashesAndControlBytes) {
    struct Case {
        std::string message, detail;
        bool error;
        std::string array;
    };
    const Case cases[] = {
        {"Starting", "", false, R"(["Starting","",false])"},
        {R"(say "hi" \ bye)", "a\nb", true, R"(["say \"hi\" \\ bye","a\nb",true])"},
        {"\b\f\n\r\t", std::string("\x01\x1f", 2), true, R"(["\b\f\n\r\t","\u0001\u001f",true])"},
        // The slash, DEL and UTF-8 go through unchanged.
        {"a/b\x7f", "caf\xc3\xa9 \xe2\x80\xa6", false, "[\"a/b\x7f\",\"caf\xc3\xa9 \xe2\x80\xa6\",false]"},
        {std::string("nul\0x", 5), "", false, R"(["nul\u0000x","",false])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vintrel::status_script(c.message, c.detail, c.error),
                  "window.setStatus && window.setStatus(..." + c.array + ")")
            << c.message;
    }
}

}  // namespace
