/*
 * Checks the blocking pool, ordered tasks and plain threads by how they behave: a pool that grows
 * instead of starving new work, posted order that a blocked or panicking task cannot break, each
 * way a task can end, `block_on` on a plain thread, a sleep resumed after signals, and thread
 * naming and stack size. Promises and shared futures act as gates, so that each check sees a known
 * state rather than depending on timing.
 */
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/base/panic.hpp"
#include "shell/runtime/ordered.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/thread.hpp"

namespace rt = shell::runtime;
using namespace std::chrono_literals;

namespace {

// Every one of the 64 tasks blocks on the same gate. Because `submit` starts a worker whenever
// fewer workers are idle than jobs are queued, the tasks queued after them still get threads.
TEST(Runtime, BlockedTasksDoNotStarveNewOnes) {
    // Far more blocked tasks than any fixed pool would have threads.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<rt::Handle<int>> blocked;
    for (int i = 0; i < 64; ++i) {
        blocked.push_back(rt::spawn_blocking([gate, i] {
            gate.wait();
            return i;
        }));
    }
    std::promise<void> detached_ran;
    // The test waits until the detached task has run before it submits `fresh`. This shows that a
    // detached `spawn` is served while the blocked tasks hold their workers.
    rt::spawn([&] { detached_ran.set_value(); });
    detached_ran.get_future().wait();

    auto fresh = rt::spawn_blocking([] { return std::string("fresh"); });
    EXPECT_EQ(fresh.wait().value_or("<error>"), "fresh");
    // The gate is still closed at this point, so none of the blocked handles may report a value
    // yet.
    for (auto& h : blocked) EXPECT_FALSE(h.is_finished());

    release.set_value();
    // Each handle gives back its own index, so no result has reached the wrong `Handle`.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(blocked[i].wait().value_or(-1), i);
}

// Ordered tasks never overtake one another: one posted behind a task that blocks waits for it, even
// while the pool has room; a task that panics ends alone and the next still runs.
TEST(Runtime, OrderedTasksRunOneAfterAnotherInTheirOrder) {
    rt::OrderedTasks order;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::mutex mu;
    std::vector<int> ran;
    std::promise<void> last;
    // The gate is captured by copy, and this first task holds the queue until `release` is set.
    order.post([&, gate] {
        gate.wait();
        std::lock_guard l(mu);
        ran.push_back(1);
    });
    // The panic is caught by `run_task_body` inside `drain`, so the drain loop goes on to the
    // third task.
    order.post([] { shell::panic("the second task fails"); });
    order.post([&] {
        std::lock_guard l(mu);
        ran.push_back(3);
        last.set_value();
    });
    // A task outside the order runs meanwhile.
    EXPECT_EQ(rt::spawn_blocking([] { return 2; }).wait().value_or(-1), 2);
    {
        std::lock_guard l(mu);
        // The result is still empty even though the pool has just run an unrelated task. Task 1 is
        // blocked, and task 3 waits behind it in the same queue.
        EXPECT_TRUE(ran.empty());
    }
    release.set_value();
    last.get_future().wait();
    std::lock_guard l(mu);
    // Task 2 panicked before it could push anything, so only 1 and 3 appear, in the order they
    // were posted.
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(Runtime, TaskOutcomes) {
    auto value = rt::spawn_blocking([] { return 42; });
    auto done = rt::spawn_blocking([] {});
    // A panic makes `run_into` return false, so the slot gets the fixed error "task panicked".
    auto panicked = rt::spawn_blocking([]() -> int { shell::panic("broken in a task"); });
    // A thrown `std::runtime_error` is reported by `run_task_body` and leaves `completed` false,
    // so this ends the same way as a panic. Only the failure is checked here.
    auto thrown = rt::spawn_blocking([]() -> int { throw std::runtime_error("thrown in a task"); });
    // Here `T` is `Status`, so the handle holds a `Result<Status>`. The outer result succeeds, and
    // only the inner one carries the task's own error.
    auto explicit_type = rt::spawn_blocking<shell::Status>(
        std::function<shell::Status()>([]() -> shell::Status { return shell::err("plain failure"); }));

    EXPECT_EQ(value.wait().value_or(0), 42);
    EXPECT_TRUE(done.wait().ok());
    auto p = panicked.wait();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "task panicked");
    EXPECT_EQ(thrown.wait().ok(), false);
    auto inner = explicit_type.wait();
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->error(), "plain failure");
    // The first `wait` set `taken`, so this second `wait` returns the "already taken" error.
    EXPECT_FALSE(value.wait().ok());  // handed out once

    // A panic in a detached task ends only that task: later tasks still run.
    rt::spawn([] { shell::panic("broken in a detached task"); });
    EXPECT_EQ(rt::spawn_blocking([] { return 7; }).wait().value_or(0), 7);
}

TEST(Runtime, BlockOnRunsToCompletionOnPlainThread) {
    std::promise<shell::Result<int>> result;
    std::promise<shell::Result<int>> panicked;
    // `block_on` runs on a thread of its own, not on a pool worker. The pool task it waits for
    // still runs: 20 + 1 gives 21.
    auto t = shell::spawn_joinable_thread("block-on", 0, [&] {
        result.set_value(rt::block_on([] {
            // A blocking-pool wait inside the task works too.
            return rt::spawn_blocking([] { return 20; }).wait().value_or(0) + 1;
        }));
        panicked.set_value(rt::block_on([]() -> int { shell::panic("broken in block_on"); }));
    });
    ASSERT_TRUE(t.ok());
    // The join succeeds even though the second `block_on` panicked. That panic was caught inside
    // `block_on`, so the thread body itself returned.
    EXPECT_TRUE(t->join().ok());
    EXPECT_EQ(result.get_future().get().value_or(0), 21);
    auto p = panicked.get_future().get();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "task panicked");
}

// The handler does nothing; it exists only so that `SIGUSR1` interrupts the sleep instead of
// ending the process.
extern "C" void ignore_signal(int) {}

TEST(Runtime, SleepResumesAfterSignal) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: the sleep sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    // The flag lets the main thread send signals only while the sleeper is inside `sleep_for`.
    std::atomic<bool> sleeping{false};
    std::chrono::steady_clock::duration slept{};
    pthread_t sleeper{};
    auto t = shell::spawn_joinable_thread("sleeper", 0, [&] {
        sleeper = pthread_self();
        const auto start = std::chrono::steady_clock::now();
        sleeping = true;
        rt::sleep_for(300ms);
        slept = std::chrono::steady_clock::now() - start;
        sleeping = false;
    });
    ASSERT_TRUE(t.ok());
    while (!sleeping) std::this_thread::yield();
    // At most five signals are sent, 20 ms apart, which is about 100 ms. They all fall inside the
    // 300 ms sleep, and each one makes `clock_nanosleep` return EINTR.
    for (int i = 0; i < 5 && sleeping; ++i) {
        pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(t->join().ok());
    // The full time was slept despite the interruptions (a lower bound, not a timing measurement).
    EXPECT_GE(slept, 300ms);
}

TEST(Thread, StackSizeNameAndPanics) {
    std::size_t stack = 0;
    char name[32] = {};
    // 8u << 20 is 8 MiB. That is already a multiple of the page size, so the thread should get at
    // least this stack.
    auto t = shell::spawn_joinable_thread("context-creation-thread", 8u << 20, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
    });
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t->join().ok());
    EXPECT_GE(stack, std::size_t{8} << 20);
    EXPECT_STREQ(name, "context-creatio");  // the 15 bytes the kernel keeps

    // An empty name leaves the thread unnamed. The panic leaves `completed` false, so `join`
    // reports "thread panicked".
    auto broken = shell::spawn_joinable_thread("", 0, [] { shell::panic("broken in a thread"); });
    ASSERT_TRUE(broken.ok());
    auto joined = broken->join();
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error(), "thread panicked");

    std::promise<void> ran;
    // A detached thread has no handle, so the promise is the only way to see that its body ran.
    ASSERT_TRUE(shell::spawn_thread("detached", 0, [&] { ran.set_value(); }).ok());
    ran.get_future().wait();
}

}  // namespace
