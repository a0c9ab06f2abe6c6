#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A call's answer over its life: the command's answer, the end with its page, and what comes after
// either. Only the first of them reaches the page; a second answer of the command is a broken invariant,
// whether or not the call ended first; the end hooks run once the call ends, and only then.
TEST(Responder, ItsLifeFromAnswerOrEndToWhatComesAfter) {
    enum Step { Answer, End };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> reached;  // what reached the page, in order
        bool broken;                       // the steps broke the answer-once invariant
        bool ended;                        // the end hooks ran
    } cases[] = {
        {"an answer", {Answer}, {"1"}, false, false},
        {"an end", {End}, {"\"gone\""}, false, true},
        {"an answer after the end", {End, Answer}, {"\"gone\""}, false, true},
        {"an end after the answer", {Answer, End}, {"1"}, false, false},
        {"a second end", {End, End}, {"\"gone\""}, false, true},
        {"a second answer", {Answer, Answer}, {"1"}, true, false},
        {"a second answer after the end", {End, Answer, Answer}, {"\"gone\""}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reached;
        int hooks = 0;
        shell::Responder r([&](bool, std::string body) { reached.push_back(std::move(body)); });
        r.on_end([&] { ++hooks; });
        size_t done = 0;
        shell::run_catching_panics([&] {
            for (Step s : c.steps) {
                if (s == Answer) r.resolve(1);
                if (s == End) r.end("gone");
                ++done;
            }
        });
        EXPECT_EQ(done < c.steps.size(), c.broken);
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(hooks, c.ended ? 1 : 0);
        EXPECT_EQ(r.ended(), c.ended);
        EXPECT_TRUE(r.answered());
        // A hook that comes once the call has ended runs at once; after an answer, never.
        int late = 0;
        r.on_end([&] { ++late; });
        EXPECT_EQ(late, c.ended ? 1 : 0);
    }
}
