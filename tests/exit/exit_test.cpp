// How the real program ends: the tray's Quit, a signal and a lost display all stop a server of its own,
// How the real program ends: the tray's Quit, a signal and a lost display all stop a server of its own,
// even one that ignores its closed stdin or has not answered yet, before the process ends with status 0;
// and a launch while the program is ending gets a Vintrel of its own. An exit leaves the window as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

// A stand-in server that keeps running after its stdin closes, as a hung server would: only the kill
// after the stop's 12 s ends it.
const std::map<std::string, std::string> STUBBORN{{"VINTREL_STANDIN_IGNORE_STDIN", "1"}};

std::map<std::string, std::string> with_record(std::map<std::string, std::string> env,
                                               const fs::path& record) {
    env["VINTREL_STANDIN_RECORD"] = record.string();
    return env;
}

// The server the program started, once the program has taken it on (it sends its window there, which the
// server logs): its process id from the stand-in's record.
std::optional<pid_t> started_server(Desktop& desktop, const fs::path& record) {
    // The record is written after the launch empties the log, so a log read after it is this server's.
    nlohmann::json j;
    if (!eventually(
            [&] {
                j = nlohmann::json::parse(read_text(record), nullptr, false);
                return j.is_object() && desktop.server_log().find("GET /\n") != std::string::npos;
            },
            30s))
        return std::nullopt;
    return j["pid"].get<pid_t>();
}

// The server the program launched, once it has written its record (whether or not it answers yet).
std::optional<pid_t> launched_server(const fs::path& record) {
    std::optional<pid_t> server;
    eventually(
        [&] {
            auto j = nlohmann::json::parse(read_text(record), nullptr, false);
            if (j.is_object()) server = j["pid"].get<pid_t>();
            return j.is_object();
        },
        30s);
    return server;
}

// A server that the test itself must end: one that ignores its stdin outlives a killed program.
struct Reaper {
    std::vector<pid_t> pids;
    ~Reaper() {
        for (pid_t p : pids)
            if (!process_ended(p)) kill(p, SIGKILL);
    }
};

TEST(Exit, QuitStopsAStubbornServerFirstAndALaunchMeanwhileStartsAnew) {
    Desktop desktop;
    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    Process first = desktop.start_program({"--hidden"}, with_record(STUBBORN, record));
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << first.output();
    const auto server = started_server(desktop, record);
    ASSERT_TRUE(server) << first.output() << desktop.server_log();
    reaper.pids.push_back(*server);
    fs::remove(record);

    ASSERT_TRUE(desktop.click(*item, "Quit Vintrel"));
    // The stop is under way: the server ignores its closed stdin and the program waits for it.
    eventually([] { return false; }, 1s);
    ASSERT_TRUE(first.running()) << first.output();
    EXPECT_FALSE(process_ended(*server));

    // A launch now is not handed to the ending instance: it waits for it and becomes the instance.
    Process second = desktop.start_program({}, with_record({}, record));
    const auto status = first.wait(40s);
    EXPECT_TRUE(process_ended(*server)) << "the program ended before its server";
    EXPECT_TRUE(exited_with(status, 0)) << first.output();

    // The new instance started a server of its own once the old one was gone, and shows its window.
    const auto next = started_server(desktop, record);
    ASSERT_TRUE(next) << second.output() << desktop.server_log();
    reaper.pids.push_back(*next);
    EXPECT_NE(*next, *server);
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(second).has_value(); }, 30s))
        << second.output();
    EXPECT_TRUE(second.running()) << second.output();
    EXPECT_EQ(second.output().find("did not take the launch over"), std::string::npos) << second.output();
}

TEST(Exit, SigtermEndsLikeQuit) {
    Desktop desktop;
    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    Process p = desktop.start_program({}, with_record(STUBBORN, record));
    ASSERT_TRUE(desktop.wait_for_item()) << p.output();
    const auto server = started_server(desktop, record);
    ASSERT_TRUE(server) << p.output() << desktop.server_log();
    reaper.pids.push_back(*server);
    ASSERT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();

    p.signal(SIGTERM);
    const auto status = p.wait(40s);
    EXPECT_TRUE(process_ended(*server)) << "the program ended before its server";
    EXPECT_TRUE(exited_with(status, 0)) << p.output();
    // The window state was saved on the way out, visible as the window was.
    auto state = nlohmann::json::parse(read_text(desktop.window_state_file()), nullptr, false);
    EXPECT_EQ(state["main"]["visible"], true) << state;
}

TEST(Exit, ASecondSignalWhileStoppingEndsAtOnce) {
    Desktop desktop;
    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    Process p = desktop.start_program({"--hidden"}, with_record(STUBBORN, record));
    ASSERT_TRUE(desktop.wait_for_item()) << p.output();
    const auto server = started_server(desktop, record);
    ASSERT_TRUE(server) << p.output() << desktop.server_log();
    reaper.pids.push_back(*server);

    p.signal(SIGINT);
    eventually([] { return false; }, 1s);
    ASSERT_TRUE(p.running()) << "the first signal ends the program only after its server";
    p.signal(SIGHUP);
    const auto status = p.wait(5s);
    ASSERT_TRUE(status) << "the second signal did not end the program";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << *status;
}

TEST(Exit, ALostDisplayStopsTheServerAndCleansUp) {
    Desktop desktop;
    // A display of the test's own that can be taken away.
    const fs::path display_file = desktop.session().home() / "display";
    Process xvfb = start_process(
        "/bin/sh", {"-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>\"$0\"", display_file},
        desktop.environment(), desktop.session().home());
    ASSERT_TRUE(eventually([&] { return read_text(display_file).ends_with("\n"); })) << xvfb.output();
    std::string number = read_text(display_file);
    number.pop_back();

    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    Process p = desktop.start_program({"--hidden"}, with_record({{"DISPLAY", ":" + number}}, record));
    ASSERT_TRUE(desktop.wait_for_item()) << p.output();
    const auto server = started_server(desktop, record);
    ASSERT_TRUE(server) << p.output() << desktop.server_log();
    reaper.pids.push_back(*server);

    xvfb.signal(SIGKILL);
    const auto status = p.wait(40s);
    EXPECT_TRUE(exited_with(status, 0)) << p.output();
    EXPECT_TRUE(process_ended(*server));
    EXPECT_NE(desktop.server_log().find("stdin closed, exiting"), std::string::npos) << desktop.server_log();
}

TEST(Exit, SigtermWhileTheServerHasNotAnsweredStopsItBeforeTheEnd) {
    Desktop desktop;
    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    // Slow to answer (longer than the program's 20 s start limit and its 12 s stop) and deaf to its closed
    // stdin: only the stop's kill ends it before the program does.
    auto env = with_record(STUBBORN, record);
    env["VINTREL_STANDIN_START_DELAY_MS"] = "600000";
    Process p = desktop.start_program({"--hidden"}, env);
    // The stand-in writes its record as it starts: the program is now waiting for it to answer.
    const std::optional<pid_t> launched = launched_server(record);
    ASSERT_TRUE(launched) << p.output();
    const pid_t server = *launched;
    reaper.pids.push_back(server);

    p.signal(SIGTERM);
    const auto status = p.wait(40s);
    EXPECT_TRUE(process_ended(server)) << "the program ended before the server it was starting";
    EXPECT_TRUE(exited_with(status, 0)) << p.output();
    EXPECT_EQ(desktop.server_log().find("GET /"), std::string::npos) << "the server never answered";
}

TEST(Exit, SigtermWhileTheStartStopsAServerThatNeverAnsweredLeavesAHiddenWindowHidden) {
    Desktop desktop;
    const fs::path record = desktop.session().home() / "server.json";
    Reaper reaper;
    // Never answers, and deaf to its closed stdin: at the start's 20 s limit the start task stops it itself,
    // which takes the stop's full 12 s, and the failure it would then report shows the window.
    auto env = with_record(STUBBORN, record);
    env["VINTREL_STANDIN_START_DELAY_MS"] = "600000";
    Process p = desktop.start_program({"--hidden"}, env);
    const std::optional<pid_t> launched = launched_server(record);
    ASSERT_TRUE(launched) << p.output();
    const pid_t server = *launched;
    reaper.pids.push_back(server);
    // The start's own stop has begun: the server saw its stdin close.
    ASSERT_TRUE(eventually(
        [&] { return desktop.server_log().find("stdin closed, ignoring") != std::string::npos; }, 60s))
        << p.output() << desktop.server_log();

    // The exit now waits for that stop.
    p.signal(SIGTERM);
    bool shown = false;
    while (p.running() && !shown) shown = desktop.visible_window(p).has_value();
    const auto status = p.wait(40s);
    EXPECT_FALSE(shown) << "the window was shown on the way out";
    EXPECT_TRUE(process_ended(server)) << "the program ended before the server it was starting";
    EXPECT_TRUE(exited_with(status, 0)) << p.output();
    auto state = nlohmann::json::parse(read_text(desktop.window_state_file()), nullptr, false);
    EXPECT_EQ(state["main"]["visible"], false) << state;
}

// Whether code of the program's own runs: it has a handler for the signal, or a second thread. Until then
// the dynamic loader is still mapping and relocating the libraries (WebKitGTK's take long on a loaded
// machine, and longer in a sanitized build), and no code of any program could heed a signal.
bool has_begun(pid_t pid, int sig) {
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:") && ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0)
            return true;
        if (line.starts_with("Threads:") && std::stoi(line.substr(8)) > 1) return true;
    }
    return false;
}

// The exit signals are heeded from the program's first moment: one that comes while the program is still
// being built, before it has a tray, a window or a server, ends it at once with status 0, not by the signal.
TEST(Exit, AnExitSignalRightAfterTheStartEndsWithStatus0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Desktop desktop(false);
        Process p = desktop.start_program();
        // The moment is the point here: nothing outside the program marks it. Should the program not have
        // begun by then, the signal goes at its first moment.
        eventually([] { return false; }, 300ms);
        ASSERT_TRUE(eventually([&] { return has_begun(p.pid(), sig); })) << p.output();
        p.signal(sig);
        const auto status = p.wait(40s);
        ASSERT_TRUE(status) << p.output();
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << *status << "\n" << p.output();
    }
}

}  // namespace
