// How the real program ends: the tray's Quit, a signal and a lost display all stop a server of its own,
// How the real program ends: the tray's Quit, a signal and a lost display all stop a server of its own,
// even one that ignores its closed stdin or has not answered yet, before the process ends with status 0;
// and a launch while the program is ending gets a Vintrel of its own. An exit leaves the window as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

// The exit signals are heeded from the program's first moment: one that comes while the program is still
// being loaded, before it has a tray, a window or a server, ends it at once with status 0, not by the
// signal. The program is held where its loader brings in the web engine's library, the bulk of the
// loading, until the signal has come.
TEST(Exit, AnExitSignalWhileTheProgramLoadsEndsWithStatus0) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Desktop desktop(false);
        LoadHold hold(desktop.session().home(), vintrel_binary().filename(), "libwebkit2gtk-4.1");
        hold.arm();
        Process p = desktop.start_program({}, hold.environment());
        const std::optional<pid_t> held = hold.wait_reached(60s);
        ASSERT_EQ(held, p.pid()) << p.output();
        p.signal(sig);
        const auto status = p.wait(40s);
        hold.release();
        ASSERT_TRUE(status) << p.output();
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << *status << "\n" << p.output();
    }
}

// The server the program launched, if it did.
std::optional<pid_t> recorded_server(const fs::path& record) {
    auto j = nlohmann::json::parse(read_text(record), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j["pid"].get<pid_t>();
}

// A Ctrl+C in the terminal (SIGINT) and a session that ends (SIGTERM) signal the program's whole process
// group, the web engine's processes with it, also while the engine is starting one: at its first start,
// and after a reload that follows a page process's end. Each time the program ends as for its own signal:
// status 0, its server stopped, and the engine's process, held where it has not yet reported to the
// program, neither ends the program nor outlives it once let go.
TEST(Exit, AnExitSignalToTheWholeGroupWhileTheEngineStartsItsProcessesEndsWithStatus0) {
    enum class Moment { WindowAppears, PageProcessStarts, NetworkProcessStarts, PageProcessRestarts };
    struct Case {
        const char* what;
        int sig;
        Moment moment;
    };
    const Case cases[] = {
        {"SIGTERM as the window appears", SIGTERM, Moment::WindowAppears},
        {"SIGINT while the first page process starts", SIGINT, Moment::PageProcessStarts},
        {"SIGTERM while the first page process starts", SIGTERM, Moment::PageProcessStarts},
        {"SIGINT while the network process starts", SIGINT, Moment::NetworkProcessStarts},
        {"SIGINT while the page process of a reload starts", SIGINT, Moment::PageProcessRestarts},
        {"SIGTERM while the page process of a reload starts", SIGTERM, Moment::PageProcessRestarts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desktop desktop;
        const fs::path record = desktop.session().home() / "server.json";
        Reaper reaper;
        const bool network = c.moment == Moment::NetworkProcessStarts;
        LoadHold hold(desktop.session().home(), network ? "WebKitNetworkProcess" : "WebKitWebProcess",
                      "libwebkit2gtk-4.1");
        if (c.moment == Moment::PageProcessStarts || network) hold.arm();
        auto env = with_record({}, record);
        env.merge(hold.environment());
        Process p = desktop.start_program({}, env, true);
        std::optional<pid_t> held;
        if (c.moment == Moment::WindowAppears) {
            ASSERT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 60s)) << p.output();
        } else {
            if (c.moment == Moment::PageProcessRestarts) {
                const auto server = started_server(desktop, record);
                ASSERT_TRUE(server) << p.output() << desktop.server_log();
                hold.arm();
                ASSERT_GE(kill_page_processes(p.pid()), 1) << p.output();
            }
            held = hold.wait_reached(60s);
            ASSERT_TRUE(held) << p.output();
            const auto engine = engine_processes(p.pid());
            ASSERT_NE(std::find(engine.begin(), engine.end(), *held), engine.end()) << "not the engine's";
        }
        if (auto server = recorded_server(record)) reaper.pids.push_back(*server);

        p.signal_group(c.sig);
        const auto status = p.wait(40s);
        ASSERT_TRUE(status) << p.output();
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << *status << "\n" << p.output();
        if (auto server = recorded_server(record)) {
            reaper.pids.push_back(*server);
            EXPECT_TRUE(process_ended(*server)) << "the program ended before its server";
        }
        hold.release();
        if (held) {
            EXPECT_TRUE(eventually([&] { return process_ended(*held); }, 30s))
                << "the engine's process stayed";
        }
    }
}

}  // namespace
