// The real program started the way a user's session starts it: fatal start-up paths, and whether the
// window shows or stays hidden according to the command line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/testing/program.hpp"

using namespace vintrel::testing;

namespace {

std::string run_command(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 256> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

// Mapped (viewable) top-level windows of the process on the test's display, by X window id.
std::vector<std::string> visible_windows_of(pid_t pid) {
    std::vector<std::string> ids;
    std::string out =
        run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        if (end > start) ids.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return ids;
}

// A session whose settings point the program at a port of its own, so that parallel tests never meet
// on the default port; the stand-in server beside the program records its start.
struct ProgramSession {
    Session session;
    fs::path record = session.home() / "server-started.json";
    ProgramSession() {
        fs::create_directories(session.config_dir());
        std::ofstream(session.config_dir() / "settings.json") << "{\"port\": " << free_port() << "}";
    }
    Process start(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        extra["VINTREL_STANDIN_RECORD"] = record;
        return start_process(vintrel_binary(), args, session.environment(extra), session.home());
    }
};

TEST(Startup, WithoutAUsableDisplayTheBuildFailsWithStatus101) {
    const std::vector<std::map<std::string, std::string>> cases{
        {{"-DISPLAY", ""}, {"-WAYLAND_DISPLAY", ""}},
        {{"DISPLAY", ":65000"}, {"-WAYLAND_DISPLAY", ""}},  // a display nobody serves
    };
    for (const auto& extra : cases) {
        Session session;
        Process p = start_process(vintrel_binary(), {}, session.environment(extra), session.home());
        auto status = p.wait(std::chrono::seconds(30));
        EXPECT_TRUE(exited_with(status, 101)) << p.output();
        EXPECT_NE(p.output().find("error while building the Vintrel desktop app: "), std::string::npos)
            << p.output();
    }
}

// Only an argument equal to "--hidden", wherever it stands, starts the program hidden.
TEST(Startup, HiddenArgumentDecidesWhetherTheWindowIsMapped) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    };
    const std::vector<Case> cases{
        {{}, false},
        {{"--hidden"}, true},
        {{"--hidden", "a", "b"}, true},
        {{"a", "--hidden", "b"}, true},
        {{"a", "b", "--hidden"}, true},
        {{"--Hidden"}, false},
        {{"-hidden"}, false},
        {{"--hidden=1"}, false},
        {{" --hidden"}, false},
    };
    for (const auto& c : cases) {
        std::string name;
        for (auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE("arguments " + name);
        ProgramSession s;
        Process p = s.start(c.args);
        // The server start is the last step of the start-up; once the server runs the window is final.
        ASSERT_TRUE(
            eventually([&] { return fs::exists(s.record) || !p.running(); }, std::chrono::seconds(30)))
            << p.output();
        ASSERT_TRUE(p.running()) << p.output();
        if (c.hidden) {
            eventually([] { return false; }, std::chrono::milliseconds(1500));
            EXPECT_TRUE(visible_windows_of(p.pid()).empty()) << "a window is mapped";
        } else {
            ASSERT_TRUE(
                eventually([&] { return !visible_windows_of(p.pid()).empty(); }, std::chrono::seconds(30)))
                << "no window was mapped\n"
                << p.output();
            auto ids = visible_windows_of(p.pid());
            ASSERT_EQ(ids.size(), 1u);
            EXPECT_EQ(run_command("xdotool getwindowname " + ids[0]), "Vintrel\n");
        }
        EXPECT_TRUE(p.running()) << p.output();
    }
}

// A settings or window-state file that is no file the program could have written (a FIFO, a link to a
// device of endless bytes) holds nothing up: the program starts with what it has without it, says which
// file it could not read and why, and ends on SIGTERM the orderly way.
TEST(Startup, OwnFilesThatAreNoFilesAreReadAsNone) {
    struct Case {
        const char* file;
        const char* link_to;  // a FIFO when null
        const char* said;
    };
    const Case cases[] = {
        {"settings.json", nullptr, "cannot read the settings in "},
        {"settings.json", "/dev/zero", "cannot read the settings in "},
        {".window-state.json", nullptr, "cannot read the window state in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) +
                     (c.link_to ? " linked to " + std::string(c.link_to) : " as a FIFO"));
        ProgramSession s;
        const fs::path file = s.session.config_dir() / c.file;
        fs::remove(file);
        if (c.link_to)
            fs::create_symlink(c.link_to, file);
        else
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        // Without its settings the program uses the default port, which others may use: the server it
        // starts there ends at once.
        Process p = s.start({}, {{"VINTREL_STANDIN_EXIT", "1"}});
        const std::string line = c.said + file.string() + ": not a regular file";
        EXPECT_TRUE(eventually([&] { return !visible_windows_of(p.pid()).empty() || !p.running(); },
                               std::chrono::seconds(30)))
            << p.output();
        EXPECT_TRUE(eventually([&] { return p.output().find(line) != std::string::npos || !p.running(); }))
            << p.output();
        ASSERT_TRUE(p.running()) << p.output();

        p.signal(SIGTERM);
        EXPECT_TRUE(exited_with(p.wait(std::chrono::seconds(30)), 0)) << p.output();
        // The settings are only ever read at start; the window state is saved anew on the way out.
        const bool settings = std::string(c.file) == "settings.json";
        const auto kept =
            settings ? (c.link_to ? fs::file_type::symlink : fs::file_type::fifo) : fs::file_type::regular;
        EXPECT_EQ(fs::symlink_status(file).type(), kept);
    }
}

}  // namespace
