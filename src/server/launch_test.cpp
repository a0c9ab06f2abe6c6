#include "src/server/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <map>

#include "shell/http/testing/loopback_server.hpp"
#include "src/server/probe.hpp"
#include "src/server/testing/fixtures.hpp"

using namespace vintrel;
using namespace vintrel::testing;
using shell::testing::ScopedEnv;

TEST(Launch, StartsStandInWithExactArgumentsEnvironmentAndDirectory) {
    TempDir tmp;
    const fs::path record = tmp.path() / "record.json";
    ScopedEnv rec("VINTREL_STANDIN_RECORD", record.c_str());
    ScopedEnv inherited("VINTREL_APP_DIR", "/inherited/elsewhere");
    ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    const auto port = free_local_port();
    ASSERT_TRUE(port.ok());

    auto process = launch_server(standin_context(tmp.path()), *port);
    ASSERT_TRUE(process.ok()) << process.error();
    EXPECT_TRUE(process->stdin_open());
    ASSERT_TRUE(eventually([&] {
        return probe_server(*port, std::chrono::milliseconds(500)).kind == ProbeOutcome::Kind::Ours;
    }));

    const auto j = nlohmann::json::parse(read_file(record));
    const fs::path data = tmp.path() / "share" / "data";
    const auto argv = j["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], (standin_dir() / "vintrel-server").string());
    EXPECT_EQ(argv[1], "-data");
    EXPECT_EQ(argv[2], data.string());
    EXPECT_EQ(argv[3], "-listen");
    EXPECT_EQ(argv[4], ":" + std::to_string(*port));
    EXPECT_EQ(argv[5], "-rtsp");
    ASSERT_TRUE(argv[6].starts_with("127.0.0.1:"));
    const int rtsp = std::stoi(argv[6].substr(10));
    EXPECT_GT(rtsp, 0);
    EXPECT_NE(rtsp, *port);
    EXPECT_EQ(argv[7], "-stdin-watch");
    EXPECT_EQ(j["app_dir"], standin_dir().string());
    EXPECT_EQ(fs::canonical(j["cwd"].get<std::string>()), fs::canonical(data));
    EXPECT_STREQ(std::getenv("VINTREL_APP_DIR"), "/inherited/elsewhere");

    // Standard streams: stdin the pipe, stdout and stderr the log; the launch's own descriptors (the log
    // file, the pipe) reach the child nowhere else.
    const fs::path log = tmp.path() / "share" / "logs" / "server.log";
    const auto fds = j["fds"].get<std::map<std::string, std::string>>();
    ASSERT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
    const std::string pipe = fds.at("0");
    EXPECT_TRUE(pipe.starts_with("pipe:")) << pipe;
    EXPECT_EQ(fs::path(fds.at("1")), fs::canonical(log));
    EXPECT_EQ(fs::path(fds.at("2")), fs::canonical(log));
    for (const auto& [fd, target] : fds) {
        if (fd == "0" || fd == "1" || fd == "2") continue;
        EXPECT_NE(target, pipe) << fd;
        EXPECT_NE(fs::path(target), fs::canonical(log)) << fd;
    }

    // Closing stdin is the stop request: the server ends by itself, no signal.
    stop_server_child(*process, std::chrono::seconds(10));
    ASSERT_TRUE(process->exit_status().has_value());
    EXPECT_EQ(exit_status_text(*process->exit_status()), "exit status: 0");
    EXPECT_TRUE(reaped(process->pid()));
    EXPECT_NE(read_file(tmp.path() / "share" / "logs" / "server.log").find("stdin closed"),
              std::string::npos);
}

TEST(Launch, TruncatesLogAndCapturesOutputOfAChildThatExits) {
    TempDir tmp;
    const fs::path log = tmp.path() / "share" / "logs" / "server.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "stale line from an earlier run\n";
    ScopedEnv code("VINTREL_STANDIN_EXIT", "3");

    auto process = launch_server(standin_context(tmp.path()), 8383);
    ASSERT_TRUE(process.ok()) << process.error();
    const auto status = process->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(exit_status_text(*status), "exit status: 3");
    // stdout and stderr both land in the log, and nothing of the earlier run is left.
    EXPECT_EQ(server_log_tail(log),
              "stand-in: exiting at once with status 3\nstand-in: simulated start failure");
}

TEST(Launch, FailureTexts) {
    TempDir tmp;
    const fs::path share = tmp.path() / "share";
    const fs::path empty_dir = tmp.path() / "bin-empty";
    const fs::path dir_bin = tmp.path() / "bin-dir";
    fs::create_directories(empty_dir);
    fs::create_directories(dir_bin / "vintrel-server");
    auto in = [](fs::path p) { return [p] { return shell::Result<fs::path>(p); }; };
    const fs::path blocker = tmp.path() / "a-file";
    std::ofstream(blocker) << "x";

    struct Case {
        const char* name;
        LaunchContext context;
        std::string expected;
        bool creates_dirs;
    };
    Case cases[] = {
        {"missing binary",
         {share, share / "logs", in(empty_dir)},
         "server binary missing: " + (empty_dir / "vintrel-server").string(),
         false},
        {"directory as binary",
         {share, share / "logs", in(dir_bin)},
         "start " + (dir_bin / "vintrel-server").string() + ": Permission denied (os error 13)",
         true},
        {"no data dir",
         {shell::err("unknown path"), share / "logs", in(standin_dir())},
         "unknown path",
         false},
        {"no log dir", {share, shell::err("unknown path"), in(standin_dir())}, "no log directory", true},
        {"data dir not creatable",
         {blocker, share / "logs", in(standin_dir())},
         "Not a directory (os error 20)",
         false},
        {"no exe dir",
         {share, share / "logs",
          [] { return shell::Result<fs::path>(shell::err("no executable directory")); }},
         "no executable directory",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(share);
        auto r = launch_server(c.context, 8383);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(fs::exists(share / "data"), c.creates_dirs);
    }
    // The spawn failure leaves the log file behind, created and empty.
    fs::remove_all(share);
    (void)launch_server({share, share / "logs", in(dir_bin)}, 8383);
    EXPECT_TRUE(fs::exists(share / "logs" / "server.log"));
    EXPECT_EQ(fs::file_size(share / "logs" / "server.log"), 0u);
}

TEST(Launch, ExecutableDirIsTheFolderOfThisTest) {
    const auto dir = executable_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_TRUE(fs::exists(*dir / fs::read_symlink("/proc/self/exe").filename()));
}

TEST(Launch, PathTextsReplaceEachIllFormedSequenceOnce) {
    EXPECT_EQ(display_path("/opt/caf\xc3\xa9/vintrel-server"), "/opt/caf\xc3\xa9/vintrel-server");
    EXPECT_EQ(display_path("/opt/a\xe2\x82/b\xff"), "/opt/a\xEF\xBF\xBD/b\xEF\xBF\xBD");
}

TEST(LogTail, KeepsLastFifteenLines) {
    TempDir tmp;
    const fs::path log = tmp.path() / "server.log";
    auto numbered = [](int from, int to, const char* eol) {
        std::string s;
        for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + eol;
        return s;
    };
    auto joined = [&](int from, int to) {
        std::string s = numbered(from, to, "\n");
        s.pop_back();
        return s;
    };
    struct Case {
        std::string content;
        std::string tail;
    };
    const Case cases[] = {
        {numbered(1, 3, "\n"), joined(1, 3)},
        {numbered(1, 40, "\n"), joined(26, 40)},
        {numbered(1, 3, "\r\n"), joined(1, 3)},
        {"a\nb", "a\nb"},
        {"a\n\nb\n", "a\n\nb"},
        {"", ""},
        {"valid\n\xff\xfe broken\n", ""},
        // NUL is valid UTF-8: a log truncated while an old writer kept its offset starts with a run of them.
        {std::string("\0\0\0a\nb\n", 7), std::string("\0\0\0a\nb", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(log, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(server_log_tail(log), c.tail);
    }
    EXPECT_EQ(server_log_tail(tmp.path() / "missing.log"), "");
    EXPECT_EQ(server_log_tail(tmp.path()), "");
}

TEST(LogTail, ReadsOnlyTheEndOfALongLog) {
    TempDir tmp;
    const fs::path log = tmp.path() / "server.log";
    // Weeks of logging stand in as a sparse 64 GiB run of NULs: a whole read would not fit in memory.
    {
        std::ofstream out(log, std::ios::binary);
        out << "early \xff\xfe bytes that are not UTF-8\n";
    }
    fs::resize_file(log, std::uintmax_t(64) << 30);
    std::string last;
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        for (int i = 1; i <= 20; ++i) out << "line " << i << "\n";
    }
    for (int i = 6; i <= 20; ++i) last += "line " + std::to_string(i) + (i < 20 ? "\n" : "");
    EXPECT_EQ(server_log_tail(log), last);

    // Blocks meet inside a line: the line is whole in the tail.
    std::string text, expected;
    for (int i = 1; i <= 40; ++i) {
        std::string line = std::string(9000 + i, 'a' + i % 26) + " \xc3\xa9 " + std::to_string(i);
        text += line + "\n";
        if (i > 25) expected += (expected.empty() ? "" : "\n") + line;
    }
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(server_log_tail(log), expected);
}

TEST(LogPath, FollowsTheLogDirectory) {
    EXPECT_EQ(server_log_path(fs::path("/x/logs")), fs::path("/x/logs/server.log"));
    EXPECT_FALSE(server_log_path(shell::err("unknown path")).has_value());
}
