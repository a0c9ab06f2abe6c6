// The GUI thread's post and ask, with a plain GLib loop.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/core/gui.hpp"

TEST(GuiThread, PostAndAskFromOtherThreadsThenFailCleanlyOnceTheLoopIsGone) {
    shell::gui::adopt_current_thread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int posted = 0;
    shell::Result<int> answer = 0;
    std::thread worker([&] {
        ASSERT_TRUE(shell::gui::post([&] { ++posted; }).ok());
        answer = shell::gui::ask<int>([] { return 42; });
        ASSERT_TRUE(shell::gui::post([loop] { g_main_loop_quit(loop); }).ok());
    });
    g_main_loop_run(loop);
    worker.join();
    EXPECT_EQ(posted, 1);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, 42);
    // On the GUI thread itself an ask runs at once.
    EXPECT_EQ(*shell::gui::ask<int>([] { return 7; }), 7);

    // An ask queued but never run fails instead of hanging when the loop goes away.
    shell::Result<int> late = 0;
    std::thread waiter([&] { late = shell::gui::ask<int>([] { return 1; }); });
    while (true) {  // wait until the waiter's job is queued
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (g_main_context_pending(nullptr)) break;
    }
    shell::gui::mark_loop_gone();
    waiter.join();
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.error(), shell::gui::LOOP_GONE);
    EXPECT_FALSE(shell::gui::post([] {}).ok());
    g_main_loop_unref(loop);
}
