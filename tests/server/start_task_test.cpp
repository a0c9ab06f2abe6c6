// The server start task in-process: a real App with the program's own start page in a real web view
// (Xvfb), the stand-in vintrel-server as the child or as an already running server, and the per-user
// folders in a temporary HOME. The test thread is the GUI thread: it pumps the loop while the task runs
// on its own thread, as the runtime's worker would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/gui.hpp"
#include "src/lib/main_window.hpp"
#include "src/server/launch.hpp"
#include "src/server/probe.hpp"
#include "src/server/start.hpp"
#include "tests/testing/program.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using vintrel::ProbeOutcome;
using vintrel::ServerState;
namespace fs = std::filesystem;
namespace vt = vintrel::testing;

shell::App* g_app = nullptr;
vt::TempDir* g_home = nullptr;

// Test timings: the failure writes follow each other quickly; the start deadline stays as in the program
// unless a test shortens it.
vintrel::StartTimings test_timings() {
    vintrel::StartTimings t;
    t.stop_timeout = std::chrono::seconds(5);
    t.failure_delays[1] = std::chrono::milliseconds(20);
    t.failure_delays[2] = std::chrono::milliseconds(40);
    return t;
}

class StartTaskEnv : public testing::Environment {
public:
    void SetUp() override {
        // Before the build, so the per-user folders land in the temporary home.
        g_home = new vt::TempDir();
        const fs::path home = g_home->path();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        // Probes go to 127.0.0.1 only, never through a proxy of the test machine.
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY"})
            ::unsetenv(v);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
        for (const char* v : {"VINTREL_STANDIN_RECORD", "VINTREL_STANDIN_EXIT", "VINTREL_STANDIN_MODE",
                              "VINTREL_STANDIN_START_DELAY_MS", "VINTREL_STANDIN_IGNORE_STDIN"})
            ::unsetenv(v);
        vintrel::set_start_timings_for_testing(test_timings());

        shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
        context.permissions = vintrel::build_permission_tables();
        shell::Builder builder;
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        g_app = new shell::App(*built);
    }
    void TearDown() override {
        vintrel::stop_server(*g_app);
        delete g_home;
    }
};

const auto* start_task_env = testing::AddGlobalTestEnvironment(new StartTaskEnv);

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
};

fs::path log_path() { return *vintrel::server_log_path(g_app->log_dir()); }

void write_settings_port(std::uint16_t port) {
    const fs::path dir = *g_app->config_dir();
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << "{\"port\": " << port << "}";
}

std::uint16_t free_port() {
    auto port = vintrel::free_local_port();
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
}

std::string server_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Whether anything accepts a TCP connection on 127.0.0.1:port (a silent server accepts and never answers,
// so a probe cannot tell).
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// True when pid is no child of ours any more: reaped, so no zombie is left.
bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
           errno == ECHILD;
}

// Nothing recorded: never registered, or emptied by the last stop.
bool no_server_recorded() {
    auto state = g_app->state<ServerState>();
    return !state || state->is_empty();
}

std::optional<shell::Window> main_window() { return g_app->get_window(vintrel::MAIN_WINDOW); }

void destroy_main_window() {
    if (auto w = main_window()) (void)w->destroy();
    ASSERT_TRUE(shell::testing::pump_until([] { return !main_window(); }, 10));
}

// A fresh window "main" on the start page, its status function ready.
shell::Window start_page_window(bool visible) {
    destroy_main_window();
    auto w = vintrel::build_main_window(*g_app, "index.html", visible);
    EXPECT_TRUE(w.ok()) << w.error();
    EXPECT_TRUE(shell::testing::pump_until(
        [&] {
            auto t = shell::testing::eval_json(*w, "typeof window.setStatus");
            return t.ok() && *t == "function";
        },
        20));
    return *w;
}

json page_status(const shell::Window& w) {
    auto r = shell::testing::eval_json(w, R"(
        const log = document.getElementById('log');
        return {msg: document.getElementById('msg').textContent, log: log.textContent,
                log_shown: log.className === 'show', hint: !document.getElementById('hint').hidden,
                error: document.getElementById('wrap').className.split(' ').includes('err')};)");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
}

std::string current_url(const shell::Window& w) {
    auto url = w.url();
    return url.ok() ? *url : "(" + url.error() + ")";
}

bool is_visible(const shell::Window& w) {
    auto v = w.is_visible();
    return v.ok() && *v;
}

// Runs the start task to its end while this (GUI) thread pumps the loop, then lets the posted page work
// through.
void run_boot(bool show) {
    std::atomic<bool> done{false};
    std::thread task([&] {
        vintrel::boot(*g_app, show);
        done = true;
    });
    const bool ended = shell::testing::pump_until([&] { return done.load(); }, 90);
    task.join();
    ASSERT_TRUE(ended);
    shell::testing::pump_for(0.3);
}

// A stand-in started by the test, as a server that was already running before the program.
vt::Process start_standin(std::uint16_t port, const std::string& mode = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    if (!mode.empty()) env.push_back("VINTREL_STANDIN_MODE=" + mode);
    vt::Process p =
        vt::start_process(vt::standin_server_binary(),
                          {"-data", g_home->path().string(), "-listen", ":" + std::to_string(port), "-rtsp",
                           "127.0.0.1:" + std::to_string(free_port())},
                          env, g_home->path());
    EXPECT_TRUE(vt::eventually([&] { return accepts_connections(port); }, std::chrono::seconds(20)))
        << p.output();
    return p;
}

class StartTask : public testing::Test {
protected:
    void SetUp() override {
        vintrel::set_start_timings_for_testing(test_timings());
        ASSERT_TRUE(no_server_recorded());
    }
    void TearDown() override { vintrel::stop_server(*g_app); }
};

// Runs first, while no start has succeeded: a refused start must not register ServerState.
TEST_F(StartTask, AnotherProgramOnThePortIsRefusedWithoutStartingAServer) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    vt::Process foreign = start_standin(port, "foreign-404");
    // The log of an earlier start: the failure shows its last 15 lines, and no launch truncates it.
    std::string earlier;
    for (int i = 1; i <= 20; ++i) earlier += "earlier line " + std::to_string(i) + "\r\n";
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path()) << earlier;
    const bool registered_before = g_app->state<ServerState>() != nullptr;

    shell::Window w = start_page_window(false);
    run_boot(false);

    const json status = page_status(w);
    EXPECT_EQ(status["msg"], "Could not start the Vintrel server: port " + std::to_string(port) +
                                 " is in use by another program (answered 404 Not Found)");
    std::string tail;
    for (int i = 6; i <= 20; ++i) tail += (i > 6 ? "\n" : "") + ("earlier line " + std::to_string(i));
    EXPECT_EQ(status["log"], tail);
    EXPECT_EQ(status["error"], true);
    EXPECT_EQ(status["hint"], true);
    EXPECT_TRUE(is_visible(w)) << "a failure shows the window whatever show was";
    EXPECT_EQ(vt::read_text(log_path()), earlier) << "no server was launched";
    EXPECT_EQ(g_app->state<ServerState>() != nullptr, registered_before);
    EXPECT_TRUE(no_server_recorded());
    EXPECT_TRUE(foreign.running());
}

TEST_F(StartTask, StatusTextsReachThePageIntact) {
    shell::Window w = start_page_window(true);
    const std::string message = "Say \"hi\" \\ <b>not markup</b> caf\xc3\xa9 \xe2\x80\xa6";
    const std::string detail = "line 1\nline \"2\" \\n\r\n\ttabbed\\end\x01";
    vintrel::set_status(*g_app, message, detail, true);
    ASSERT_TRUE(shell::testing::pump_until([&] { return page_status(w)["msg"] == message; }, 10));
    json status = page_status(w);
    EXPECT_EQ(status["log"], detail);
    EXPECT_EQ(status["log_shown"], true);
    EXPECT_EQ(status["error"], true);
    EXPECT_EQ(status["hint"], true);

    // An empty detail hides the box; no error flag restores the normal look.
    vintrel::set_status(*g_app, vintrel::STARTING_MESSAGE, "", false);
    ASSERT_TRUE(
        shell::testing::pump_until([&] { return page_status(w)["msg"] == vintrel::STARTING_MESSAGE; }, 10));
    status = page_status(w);
    EXPECT_EQ(status["log"], "");
    EXPECT_EQ(status["log_shown"], false);
    EXPECT_EQ(status["error"], false);
    EXPECT_EQ(status["hint"], false);
}

TEST_F(StartTask, ServerThatExitsShowsItsExitStatusAndThisRunsLog) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path()) << "left by an earlier start\n";
    ScopedEnv exit_code("VINTREL_STANDIN_EXIT", "3");

    shell::Window w = start_page_window(false);
    run_boot(false);

    const json status = page_status(w);
    EXPECT_EQ(status["msg"], "Could not start the Vintrel server: the server exited (exit status: 3)");
    EXPECT_EQ(status["log"], "stand-in: exiting at once with status 3\nstand-in: simulated start failure");
    EXPECT_EQ(status["error"], true);
    EXPECT_TRUE(is_visible(w));
    EXPECT_TRUE(no_server_recorded());
}

TEST_F(StartTask, ServerThatNeverAnswersIsStoppedBeforeTheTimeOutIsShown) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    vintrel::StartTimings t = test_timings();
    t.start_timeout = std::chrono::milliseconds(500);
    t.poll_interval = std::chrono::milliseconds(50);
    vintrel::set_start_timings_for_testing(t);
    const fs::path record = g_home->path() / "silent.json";
    ScopedEnv mode("VINTREL_STANDIN_MODE", "silent");
    ScopedEnv rec("VINTREL_STANDIN_RECORD", record.string());

    shell::Window w = start_page_window(true);
    run_boot(true);

    const json status = page_status(w);
    EXPECT_EQ(status["msg"],
              "Could not start the Vintrel server: the server did not start within 20 seconds");
    // The detail is read after the stop: the server saw its stdin close and ended by itself.
    EXPECT_NE(status["log"].get<std::string>().find("stdin closed, exiting"), std::string::npos) << status;
    const pid_t pid = json::parse(vt::read_text(record))["pid"].get<pid_t>();
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(accepts_connections(port));
    EXPECT_TRUE(no_server_recorded());
}

TEST_F(StartTask, AdoptsARunningServerNavigatesOnceAndNeverStopsIt) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    vt::Process running = start_standin(port);
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path()) << "untouched\n";

    shell::Window w = start_page_window(false);
    run_boot(true);

    auto state = g_app->state<ServerState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_adopted());
    EXPECT_EQ(current_url(w), server_address(port));
    EXPECT_TRUE(is_visible(w)) << "show = true shows the window after success";
    EXPECT_EQ(vt::read_text(log_path()), "untouched\n") << "no server was launched";

    // A second start finds the window at the server's origin already: the page is not reloaded. The
    // server's page must be the one loaded (the start page, or the empty document before it, reports
    // "complete" too while the navigation is still under way).
    ASSERT_TRUE(shell::testing::pump_until(
        [&] {
            auto r = shell::testing::eval_json(w, "[location.href, document.readyState]");
            return r.ok() && *r == json::array({server_address(port), "complete"});
        },
        20));
    ASSERT_TRUE(shell::testing::eval_json(w, "(window.__marker = 42, location.hash = '#/cameras')").ok());
    run_boot(false);
    auto marker = shell::testing::eval_json(w, "[window.__marker, location.hash]");
    ASSERT_TRUE(marker.ok()) << marker.error();
    EXPECT_EQ(*marker, json::array({42, "#/cameras"}));
    const std::string out = running.output();
    std::size_t loads = 0;
    for (auto at = out.find("GET /\n"); at != std::string::npos; at = out.find("GET /\n", at + 1)) ++loads;
    EXPECT_EQ(loads, 1u) << out;

    vintrel::stop_server(*g_app);
    EXPECT_TRUE(state->is_empty());
    EXPECT_TRUE(running.running());
    EXPECT_EQ(vintrel::probe_server(port).kind, ProbeOutcome::Kind::Ours);
}

TEST_F(StartTask, LaunchesRecordsAndStopsItsServerLeavingAHiddenWindowHidden) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    const fs::path record = g_home->path() / "launched.json";
    ScopedEnv rec("VINTREL_STANDIN_RECORD", record.string());

    shell::Window w = start_page_window(false);
    run_boot(false);

    auto state = g_app->state<ServerState>();
    ASSERT_TRUE(state);
    const pid_t pid = json::parse(vt::read_text(record))["pid"].get<pid_t>();
    EXPECT_EQ(state->process_pid(), pid);
    EXPECT_EQ(current_url(w), server_address(port));
    EXPECT_FALSE(is_visible(w)) << "show = false leaves the window as it was";
    EXPECT_EQ(vintrel::probe_server(port).kind, ProbeOutcome::Kind::Ours);

    vintrel::stop_server(*g_app);
    EXPECT_TRUE(state->is_empty());
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(accepts_connections(port));
    EXPECT_NE(vt::read_text(log_path()).find("stdin closed, exiting"), std::string::npos);
}

TEST_F(StartTask, MissingWindowIsRecreatedHiddenAtTheServer) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    vt::Process running = start_standin(port);
    destroy_main_window();

    run_boot(false);

    auto w = main_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(current_url(*w), server_address(port));
    EXPECT_FALSE(is_visible(*w));
    ASSERT_TRUE(g_app->state<ServerState>());
    EXPECT_TRUE(g_app->state<ServerState>()->is_adopted());
}

TEST_F(StartTask, AStopWhileTheServerStartsStopsItAndCallsTheStartOff) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    vintrel::StartTimings t = test_timings();
    t.stop_timeout = std::chrono::milliseconds(300);
    t.poll_interval = std::chrono::milliseconds(50);
    vintrel::set_start_timings_for_testing(t);
    const fs::path record = g_home->path() / "slow.json";
    // Slower to answer than the test lasts, and deaf to its closed stdin meanwhile.
    ScopedEnv delay("VINTREL_STANDIN_START_DELAY_MS", "600000");
    ScopedEnv rec("VINTREL_STANDIN_RECORD", record.string());
    fs::remove(record);

    shell::Window w = start_page_window(true);
    std::atomic<bool> done{false};
    std::thread task([&] {
        vintrel::boot(*g_app, true);
        done = true;
    });
    // The stand-in writes its record as it starts: the task is now waiting for it to answer.
    const bool launched = shell::testing::pump_until([&] { return fs::exists(record); }, 30);
    pid_t pid = -1;
    if (launched) {
        ASSERT_TRUE(vt::eventually([&] {
            auto j = json::parse(vt::read_text(record), nullptr, false);
            if (j.is_object()) pid = j["pid"].get<pid_t>();
            return j.is_object();
        }));
    }
    // What the update's install does before it installs (an exit does the same).
    vintrel::stop_server(*g_app);
    const bool ended = shell::testing::pump_until([&] { return done.load(); }, 30);
    task.join();
    ASSERT_TRUE(launched);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(reaped(pid)) << "the stop reached the server that had not answered";
    EXPECT_TRUE(no_server_recorded());
    shell::testing::pump_for(0.3);
    EXPECT_EQ(page_status(w)["msg"], vintrel::STARTING_MESSAGE) << "a called-off start reports no failure";

    // Not the program's end: the next start launches anew.
    ::unsetenv("VINTREL_STANDIN_START_DELAY_MS");
    run_boot(false);
    EXPECT_EQ(current_url(w), server_address(port));
    auto state = g_app->state<ServerState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->process_pid().has_value());
}

// Only what can block the start or take the output from the log is refused: a FIFO (without a reader a
// writer's open would wait for one; with a reader the output would go to it) and a socket. A character
// device such as /dev/null, where a user sends the log on purpose, and a regular file start the server.
TEST_F(StartTask, ALogPathThatCouldBlockOrMisleadFailsTheStartAndADeviceDoesNot) {
    const std::uint16_t port = free_port();
    write_settings_port(port);
    fs::create_directories(log_path().parent_path());
    const std::string refused =
        "Could not start the Vintrel server: " + log_path().string() + " is not a regular file";

    struct Case {
        const char* name;
        std::function<int()> make;  // gives a descriptor to close after the start, or -1
        bool starts;
        bool link;  // the path is a link to /dev/null, which the start keeps
    };
    const auto fifo = [] {
        EXPECT_EQ(::mkfifo(log_path().c_str(), 0600), 0) << std::strerror(errno);
        return -1;
    };
    const Case cases[] = {
        {"a regular file",
         [] {
             std::ofstream(log_path()) << "earlier\n";
             return -1;
         },
         true, false},
        {"a link to /dev/null",
         [] {
             fs::create_symlink("/dev/null", log_path());
             return -1;
         },
         true, true},
        {"a FIFO without a reader", fifo, false, false},
        {"a FIFO with a reader",
         [&] {
             fifo();
             return ::open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         },
         false, false},
        {"a socket",
         [] {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", log_path().c_str());
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
                 << std::strerror(errno);
             EXPECT_EQ(::listen(fd, 1), 0);
             return fd;
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path());
        const int held = c.make();
        shell::Window w = start_page_window(false);
        run_boot(false);
        if (held >= 0) ::close(held);

        if (c.starts) {
            EXPECT_EQ(current_url(w), server_address(port));
            auto state = g_app->state<ServerState>();
            EXPECT_TRUE(state && state->process_pid().has_value());
            vintrel::stop_server(*g_app);
            // The link is kept; a file gets this run's output.
            if (c.link)
                EXPECT_EQ(fs::read_symlink(log_path()), "/dev/null");
            else
                EXPECT_NE(vt::read_text(log_path()).find("stdin closed, exiting"), std::string::npos);
            continue;
        }
        const json status = page_status(w);
        EXPECT_EQ(status["msg"], refused);
        EXPECT_EQ(status["log"], "");
        EXPECT_EQ(status["error"], true);
        EXPECT_TRUE(is_visible(w));
        EXPECT_FALSE(accepts_connections(port)) << "no server was launched";
        EXPECT_TRUE(no_server_recorded());
    }
    fs::remove(log_path());
}

}  // namespace
