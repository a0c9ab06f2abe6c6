// How a program run by the shell ends: a failing setup step, and a restart. Each runs in a child process
// (a copy of this test binary), since both end the process.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "shell/base/glib.hpp"
#include "shell/core/app.hpp"
#include "shell/core/gui.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* CHILD_DIR = "SHELL_RESTART_TEST_DIR";
constexpr const char* SETUP_CHILD = "SHELL_SETUP_FAILS_TEST";

struct Ended {
    int status = -1;
    std::string output;
};

// Runs `program` with the arguments, this process's environment less APPIMAGE plus `var`=`value` and
// `more` (name, value each), and waits for it.
Ended run_child(const std::string& program, const std::vector<std::string>& args, const char* var,
                const std::string& value, const fs::path& cwd,
                const std::vector<std::pair<std::string, std::string>>& more = {}) {
    gchar** env = g_get_environ();
    env = g_environ_unsetenv(env, "APPIMAGE");
    env = g_environ_setenv(env, var, value.c_str(), TRUE);
    for (const auto& [name, v] : more) env = g_environ_setenv(env, name.c_str(), v.c_str(), TRUE);
    std::vector<const char*> argv{program.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Ended ended;
    gchar *out = nullptr, *err = nullptr;
    const bool spawned = g_spawn_sync(cwd.c_str(), const_cast<gchar**>(argv.data()), env, G_SPAWN_DEFAULT,
                                      nullptr, nullptr, &out, &err, &ended.status, nullptr);
    g_strfreev(env);
    const shell::glib::Chars out_text(out), err_text(err);
    ended.output = std::string(out ? out : "") + (err ? err : "");
    if (!spawned) ended.output = "could not start " + program;
    return ended;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

shell::AppContext test_context() {
    shell::AppContext context;
    context.config.identifier = "org.example.runtest";
    context.config.product_name = "RunTest";
    return context;
}

TEST(Setup, Child) {
    if (!std::getenv(SETUP_CHILD)) GTEST_SKIP() << "runs as a child of the setup test";
    shell::Builder builder;
    builder.setup([](shell::App&) -> shell::Status { return shell::err("the tray is gone"); });
    auto app = builder.build(test_context());
    ASSERT_TRUE(app.ok()) << app.error();
    shell::run(*app, [](shell::App&, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Ready) std::printf("ready after a failed setup\n");
    });
}

TEST(Setup, AFailingStepEndsTheProgramWithStatus101BeforeItIsReady) {
    if (std::getenv(SETUP_CHILD)) GTEST_SKIP();
    const Ended e = run_child("/proc/self/exe", {"--gtest_filter=Setup.Child"}, SETUP_CHILD, "1", ".");
    EXPECT_TRUE(exited_with(e.status, 101)) << e.output;
    EXPECT_NE(e.output.find("Failed to setup app: error encountered during setup hook: the tray is gone\n"),
              std::string::npos)
        << e.output;
    EXPECT_EQ(e.output.find("ready after"), std::string::npos) << e.output;
}

constexpr const char* EXIT_CHILD = "SHELL_EXIT_ONCE_TEST";

// A quit worker whose exit request finds the loop gone while the GUI thread runs the exit (its run
// handler stops a server, which takes a while): the exit still runs to its end, once.
TEST(ExitOnce, Child) {
    if (!std::getenv(EXIT_CHILD)) GTEST_SKIP() << "runs as a child of the exit test";
    shell::Builder builder;
    auto app = builder.build(test_context());
    ASSERT_TRUE(app.ok()) << app.error();
    app->listen([](shell::App&, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Exit) std::printf("listener saw Exit\n");
    });
    shell::run(*app, [](shell::App& a, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Ready) {
            std::thread([a] {
                while (shell::gui::loop_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                a.cleanup_and_exit(3);
            }).detach();
            (void)a.exit(0);
        } else if (e.kind == shell::RunEvent::Kind::Exit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("run handler finished Exit\n");
        }
    });
}

TEST(ExitOnce, AWorkerThatFindsTheLoopGoneWaitsForTheRunningExit) {
    if (std::getenv(EXIT_CHILD)) GTEST_SKIP();
    const Ended e = run_child("/proc/self/exe", {"--gtest_filter=ExitOnce.Child"}, EXIT_CHILD, "1", ".");
    EXPECT_TRUE(exited_with(e.status, 0)) << e.output;
    EXPECT_EQ(e.output.find("listener saw Exit\n"), e.output.rfind("listener saw Exit\n")) << e.output;
    EXPECT_NE(e.output.find("listener saw Exit\n"), std::string::npos) << e.output;
    EXPECT_NE(e.output.find("run handler finished Exit\n"), std::string::npos) << e.output;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr const char* RESTART_PROGRAM = "SHELL_RESTART_TEST_PROGRAM";

// A program that writes its file name and its arguments, a line each, to "restarted-args" beside itself.
void write_recorder(const fs::path& path) {
    std::ofstream(path)
        << "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > \"$(dirname \"$0\")/restarted-args\"\n";
    fs::permissions(path, fs::perms(0755));
}

// Runs as a copy of this test binary in a folder of its own, started by the test below; restarts with
// the program RESTART_PROGRAM names, or its own file.
TEST(Restart, Child) {
    const char* dir = std::getenv(CHILD_DIR);
    if (!dir) GTEST_SKIP() << "runs as a child of the restart test";
    shell::Builder builder;
    auto app = builder.build(test_context());
    ASSERT_TRUE(app.ok()) << app.error();
    // What a package manager does: the new version is written beside and renamed over the program.
    const fs::path self = fs::path(dir) / "prog", next = fs::path(dir) / "prog.new";
    write_recorder(next);
    fs::rename(next, self);
    std::optional<fs::path> program;
    if (const char* p = std::getenv(RESTART_PROGRAM)) program = p;
    shell::run(*app, [program](shell::App& a, const shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Ready)
            std::thread([a, program] { a.restart(program); }).detach();
    });
}

// The restart runs the program that was installed, with the same arguments: the file now at the
// program's own path (where a package manager put the new version), even when an APPIMAGE variable was
// inherited from another AppImage's environment, or the AppImage an update replaced when it is named.
TEST(Restart, RunsTheInstalledProgramWithTheSameArguments) {
    if (std::getenv(CHILD_DIR)) GTEST_SKIP();
    struct Case {
        const char* what;
        bool appimage_install;
        const char* expected_program;
    } cases[] = {
        {"a package manager's install started with a stray APPIMAGE", false, "prog"},
        {"an AppImage install", true, "App.AppImage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const shell::glib::Chars made(g_dir_make_tmp("restart-XXXXXX", nullptr));
        ASSERT_TRUE(made);
        const fs::path dir = made.get();
        fs::copy_file("/proc/self/exe", dir / "prog");
        fs::permissions(dir / "prog", fs::perms(0755));
        const fs::path appimage = dir / "App.AppImage";
        write_recorder(appimage);
        std::vector<std::pair<std::string, std::string>> vars{{"APPIMAGE", appimage.string()}};
        if (c.appimage_install) vars.emplace_back(RESTART_PROGRAM, appimage.string());

        const Ended e =
            run_child((dir / "prog").string(), {"--gtest_filter=Restart.Child", "a second argument"},
                      CHILD_DIR, dir.string(), dir, vars);
        EXPECT_TRUE(exited_with(e.status, 0)) << e.output;

        // The restarted program runs detached from the one that ended.
        const fs::path record = dir / "restarted-args";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_text(record).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read_text(record),
                  std::string(c.expected_program) + "\n--gtest_filter=Restart.Child\na second argument\n")
            << e.output;
        fs::remove_all(dir);
    }
}

}  // namespace
