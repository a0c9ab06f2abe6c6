/*
 * Tests the base helpers through their public functions: Result holding a value or an error text,
 * panic ending only a task inside run_catching_panics but the process outside one, the lossy UTF-8
 * rules, the form of OS error texts, and the GLib owning handles.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/base/glib.hpp"
#include "shell/base/panic.hpp"
#include "shell/base/result.hpp"
#include "shell/base/utf8.hpp"

namespace {

// Both return paths rely on Result's implicit constructors: the Error from err() and the plain int
// each become a Result<int>, so '7' gives 7 through c - '0'.
shell::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return shell::err(std::string("not a digit: ") + c);
    return c - '0';
}

TEST(Result, CarriesValueOrErrorText) {
    auto good = parse_digit('7');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "not a digit: x");
    EXPECT_EQ(bad.value_or(-1), -1);
    shell::Status st = shell::err("boom");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "boom");
}

// run_catching_panics sets the thread flag, so panic throws TaskPanic instead of exiting; the
// wrapper swallows it and restores the earlier flag, which was false here, as the last check
// shows.
TEST(Panic, InsideATaskEndsOnlyTheTask) {
    bool after = false;
    shell::run_catching_panics([&] {
        shell::panic("second answer to one call");
        after = true;  // never reached
    });
    EXPECT_FALSE(after);
    EXPECT_FALSE(shell::thread_panics_unwind());
}

// Outside any task the flag is false, so panic goes through fatal; EXPECT_EXIT runs it in a child
// process and matches the message printed on stderr.
TEST(PanicDeathTest, OutsideATaskEndsTheProcessWith101) {
    EXPECT_EXIT(shell::panic("broken invariant"), testing::ExitedWithCode(101), "broken invariant");
}

// The cases follow sequence_at: for "\xf0\x9f\x98." the three bytes are a valid prefix cut off by
// '.', giving one replacement, while after 0xED a second byte of 0xA0 is above the allowed 0x9F,
// so each of the three bytes is replaced on its own.
TEST(LossyUtf8, ReplacesEachIllFormedSequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/plain", "/tmp/plain"},
        {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
        {"/tmp/\xff\xfe", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/tmp/\xf0\x9f\x98.x", "/tmp/\xEF\xBF\xBD.x"},  // a truncated 4-byte sequence is one unit
        {"/tmp/\xed\xa0\x80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not a prefix
        {"/tmp/\xe2\x82", "/tmp/\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(shell::lossy_utf8(in), out) << in;
        // Input counts as well-formed exactly when the lossy form leaves it unchanged, so both
        // functions must agree on every case.
        EXPECT_EQ(shell::is_utf8(in), in == out) << in;
    }
    EXPECT_TRUE(shell::is_utf8(std::string("a\0b", 3)));
}

}  // namespace

#include "shell/base/os_error.hpp"

TEST(OsError, DisplayFormIsDescriptionThenNumber) {
    EXPECT_EQ(shell::os_error_text(13), "Permission denied (os error 13)");
    EXPECT_EQ(shell::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(GlibHandles, AnErrorHandleServesSeveralCallsAndFreesWhatItHolds) {
    shell::glib::Error error;
    EXPECT_FALSE(error);
    EXPECT_EQ(error.text("no reason"), "no reason");
    // out() clears the error of the previous iteration, so the text checked in each pass names
    // only that pass's path.
    for (const char* path : {"/nonexistent/a", "/nonexistent/b"}) {
        shell::glib::Chars contents;
        char* raw = nullptr;
        EXPECT_FALSE(g_file_get_contents(path, &raw, nullptr, error.out()));
        contents.reset(raw);
        ASSERT_TRUE(error);
        EXPECT_NE(error.text("").find(path), std::string::npos) << error.text("");
    }
    // Object holds the only reference, so reset() finalizes the object and GLib sets the weak
    // pointer to null.
    shell::glib::Object<GObject> object(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    GObject* weak = object.get();
    g_object_add_weak_pointer(weak, reinterpret_cast<gpointer*>(&weak));
    object.reset();
    EXPECT_EQ(weak, nullptr);
}
