#include <gtest/gtest.h>

#include "shell/base/panic.hpp"
#include "shell/core/bridge.hpp"

TEST(Responder, AnswersOnceAndASecondAnswerIsABrokenInvariant) {
    int sent = 0;
    std::string last;
    bool last_ok = false;
    shell::Responder r([&](bool ok, std::string body) {
        ++sent;
        last_ok = ok;
        last = body;
    });
    r.reject("Command x not found");
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(last_ok);
    EXPECT_EQ(last, "\"Command x not found\"");
    bool reached = false;
    shell::run_catching_panics([&] {
        r.resolve(nullptr);
        reached = true;
    });
    EXPECT_FALSE(reached);
    EXPECT_EQ(sent, 1);
}

TEST(Responder, SerialisesInvalidUtf8AsReplacementCharacters) {
    std::string body;
    shell::Responder r([&](bool, std::string b) { body = b; });
    r.resolve(
        std::string("a\xff"
                    "b"));
    EXPECT_EQ(body,
              "\"a\xEF\xBF\xBD"
              "b\"");
}
