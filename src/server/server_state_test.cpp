#include "src/server/server_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "shell/http/testing/loopback_server.hpp"
#include "src/server/testing/fixtures.hpp"

using namespace vintrel;
using namespace vintrel::testing;
using shell::testing::ScopedEnv;

namespace {

ServerProcess launch_standin(const TempDir& tmp) {
    auto process = launch_server(standin_context(tmp.path()), free_local_port().value_or(0));
    if (!process.ok()) throw std::runtime_error(process.error());
    return std::move(process).value();
}

// Waits until the child has ended without reaping it.
void await_exit_unreaped(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

}  // namespace

TEST(ExitStatusText, DescribesExitsAndSignals) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {W_EXITCODE(0, 0), "exit status: 0"},
        {W_EXITCODE(1, 0), "exit status: 1"},
        {W_EXITCODE(255, 0), "exit status: 255"},
        {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
        {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(StopServerChild, KillsAServerThatIgnoresStdinAfterTheDeadline) {
    TempDir tmp;
    ScopedEnv ignore("VINTREL_STANDIN_IGNORE_STDIN", "1");
    ServerProcess process = launch_standin(tmp);
    stop_server_child(process, std::chrono::milliseconds(300), std::chrono::milliseconds(20));
    EXPECT_FALSE(process.stdin_open());
    ASSERT_TRUE(process.exit_status().has_value());
    EXPECT_EQ(exit_status_text(*process.exit_status()), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(reaped(process.pid()));
    // Waits and kills after the reap use the remembered status, never the (maybe reused) pid.
    EXPECT_TRUE(process.kill().ok());
    EXPECT_EQ(process.try_wait().value(), process.exit_status());
}

TEST(StopServerChild, ChildThatAlreadyExitedIsReapedWithoutSignal) {
    TempDir tmp;
    ScopedEnv code("VINTREL_STANDIN_EXIT", "4");
    ServerProcess process = launch_standin(tmp);
    await_exit_unreaped(process.pid());
    stop_server_child(process);  // product deadline: must return at the first check
    EXPECT_EQ(exit_status_text(*process.exit_status()), "exit status: 4");
    EXPECT_TRUE(reaped(process.pid()));
}

TEST(ServerState, StopEmptiesTheSlotAndStopsOnlyASpawnedServer) {
    TempDir tmp;
    ServerState state;
    stop_server_state(state);  // nothing recorded: returns at once
    EXPECT_TRUE(state.is_empty());

    record_server(state, Adopted{});
    EXPECT_TRUE(state.is_adopted());
    stop_server_state(state);
    EXPECT_TRUE(state.is_empty());

    ServerProcess process = launch_standin(tmp);
    const pid_t pid = process.pid();
    record_server(state, std::move(process));
    EXPECT_EQ(state.process_pid(), pid);
    stop_server_state(state, std::chrono::seconds(10));
    EXPECT_TRUE(state.is_empty());
    EXPECT_TRUE(reaped(pid));
    stop_server_state(state);  // a second stop finds nothing
    EXPECT_TRUE(state.is_empty());
}

TEST(ServerState, ReplacingReleasesTheOldServerWithoutStoppingIt) {
    TempDir first_dir, second_dir;
    ServerState state;
    ServerProcess first = launch_standin(first_dir);
    const pid_t first_pid = first.pid();
    record_server(state, std::move(first));
    record_server(state, launch_standin(second_dir));

    // The replaced server saw its stdin close and ended by itself; nobody reaped it, so the test can.
    int status = 0;
    ASSERT_EQ(::waitpid(first_pid, &status, 0), first_pid);
    EXPECT_EQ(exit_status_text(status), "exit status: 0");

    stop_server_state(state, std::chrono::seconds(10));
    EXPECT_TRUE(state.is_empty());
}

TEST(ServerState, StopFindsACrashedServerExitedAndReapsIt) {
    TempDir tmp;
    ScopedEnv code("VINTREL_STANDIN_EXIT", "1");
    ServerState state;
    ServerProcess process = launch_standin(tmp);
    const pid_t pid = process.pid();
    await_exit_unreaped(pid);
    record_server(state, std::move(process));
    stop_server_state(state);
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(state.is_empty());
}

namespace {

// Launches the stand-in into `launched` and notes the child's pid.
std::optional<LaunchedServers::Id> launch_into(LaunchedServers& launched, const TempDir& tmp, pid_t& pid) {
    auto id = launched.launch([&] {
        auto process = launch_server(standin_context(tmp.path()), free_local_port().value_or(0));
        if (process.ok()) pid = process->pid();
        return process;
    });
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::nullopt;
}

}  // namespace

TEST(LaunchedServers, AStopTakesAStartingServerAndTheStartSeesItCalledOff) {
    TempDir tmp;
    // Still starting, and deaf to its closed stdin: only the kill ends it.
    ScopedEnv delay("VINTREL_STANDIN_START_DELAY_MS", "600000");
    ScopedEnv ignore("VINTREL_STANDIN_IGNORE_STDIN", "1");
    LaunchedServers launched;
    pid_t pid = -1;
    const auto id = launch_into(launched, tmp, pid);
    ASSERT_TRUE(id);
    EXPECT_EQ(launched.check(*id).kind, LaunchedServers::Seen::Kind::Running);

    // Not final (the update's stop): launches go on afterwards.
    launched.stop_all(false, std::chrono::milliseconds(300), std::chrono::milliseconds(20));
    EXPECT_TRUE(reaped(pid));
    EXPECT_EQ(launched.size(), 0u);
    EXPECT_EQ(launched.check(*id).kind, LaunchedServers::Seen::Kind::Stopped);
    EXPECT_FALSE(
        launched.hand_over(*id, [](ServerProcess) { ADD_FAILURE() << "recorded a stopped server"; }));
    EXPECT_FALSE(launched.stop(*id));

    pid_t second = -1;
    const auto again = launch_into(launched, tmp, second);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *id);
    launched.stop_all(true, std::chrono::milliseconds(300), std::chrono::milliseconds(20));
    EXPECT_TRUE(reaped(second));

    // After the exit's stop nothing more is launched: the launch is not even tried.
    bool tried = false;
    auto refused = launched.launch([&] {
        tried = true;
        return launch_server(standin_context(tmp.path()), 0);
    });
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->has_value());
    EXPECT_FALSE(tried);
}

TEST(LaunchedServers, AStopDuringAHandOverWaitsForTheRecord) {
    TempDir tmp;
    LaunchedServers launched;
    ServerState state;
    pid_t pid = -1;
    const auto id = launch_into(launched, tmp, pid);
    ASSERT_TRUE(id);

    std::atomic<bool> stop_returned{false}, recorded{false}, recorded_before_stop_returned{false};
    std::thread stopper;
    ASSERT_TRUE(launched.hand_over(*id, [&](ServerProcess process) {
        // The exit's stop: it refuses launches from its first step on, then waits for the hand-over.
        stopper = std::thread([&] {
            launched.stop_all(true, std::chrono::seconds(10));
            recorded_before_stop_returned = recorded.load();
            stop_returned = true;
        });
        // A refused launch means the stop holds the lock no more: it waits for this record, or it has
        // already returned without it.
        for (;;) {
            auto refused =
                launched.launch([] { return shell::Result<ServerProcess>(shell::err("not now")); });
            if (refused.ok() && !refused->has_value()) break;
            std::this_thread::yield();
        }
        record_server(state, std::move(process));
        recorded = true;
    }));
    stopper.join();
    EXPECT_TRUE(stop_returned);
    EXPECT_TRUE(recorded_before_stop_returned) << "the stop returned before the child was recorded";
    EXPECT_EQ(state.process_pid(), pid) << "the child reached the place a stop looks next";
    stop_server_state(state, std::chrono::seconds(10));
    EXPECT_TRUE(reaped(pid));
}

TEST(LaunchedServers, AChildThatEndsWhileStartingIsReleasedWithItsStatus) {
    TempDir tmp;
    LaunchedServers launched;
    pid_t pid = -1;
    // Reported with its status and released, not stopped.
    ScopedEnv code("VINTREL_STANDIN_EXIT", "5");
    const auto failing = launch_into(launched, tmp, pid);
    ASSERT_TRUE(failing);
    await_exit_unreaped(pid);
    const auto seen = launched.check(*failing);
    EXPECT_EQ(seen.kind, LaunchedServers::Seen::Kind::Exited);
    EXPECT_EQ(exit_status_text(seen.wait_status), "exit status: 5");
    EXPECT_EQ(launched.size(), 0u);
    EXPECT_TRUE(reaped(pid));
}
