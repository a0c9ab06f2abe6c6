// The real program in an isolated session starts the stand-in vintrel-server beside it with the server's
// contract, shows it in the window, and the server ends by itself once the program is gone (its stdin pipe
// closes with the program).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "src/server/launch.hpp"
#include "src/server/probe.hpp"
#include "tests/testing/program.hpp"

using namespace vintrel::testing;
using nlohmann::json;

namespace {

TEST(ServerChild, ProgramStartsTheServerWithItsContractAndTheServerEndsWithTheProgram) {
    Session session;
    const auto port = vintrel::free_local_port();
    ASSERT_TRUE(port.ok()) << port.error();
    fs::create_directories(session.config_dir());
    std::ofstream(session.config_dir() / "settings.json") << "{\"port\": " << *port << "}";
    const fs::path record = session.home() / "record.json";
    auto env = session.environment({{"VINTREL_STANDIN_RECORD", record.string()},
                                    {"VINTREL_APP_DIR", "/inherited/elsewhere"},
                                    {"NO_PROXY", "127.0.0.1"},
                                    {"-http_proxy", ""},
                                    {"-HTTP_PROXY", ""},
                                    {"-all_proxy", ""},
                                    {"-ALL_PROXY", ""}});

    // A pipe's write end that the program inherits from whoever started it, as a supervisor waiting for
    // EOF would hand it down: the server must not hold it.
    int inherited[2];
    ASSERT_EQ(pipe(inherited), 0);
    Process program = start_process(vintrel_binary(), {}, env, session.home());
    close(inherited[0]);
    close(inherited[1]);
    ASSERT_TRUE(eventually([&] {
        return vintrel::probe_server(*port, std::chrono::milliseconds(500)).kind ==
               vintrel::ProbeOutcome::Kind::Ours;
    })) << program.output();

    const json j = json::parse(read_text(record));
    const fs::path bin = vintrel_binary().parent_path();
    const fs::path data = session.data_dir() / "data";
    const auto argv = j["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 8u) << j;
    EXPECT_EQ(argv[0], (bin / "vintrel-server").string());
    const std::vector<std::string> fixed = {"-data", data.string(), "-listen", ":" + std::to_string(*port),
                                            "-rtsp"};
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 6), fixed);
    EXPECT_TRUE(argv[6].starts_with("127.0.0.1:")) << argv[6];
    EXPECT_EQ(argv[7], "-stdin-watch");
    EXPECT_EQ(j["app_dir"], bin.string());
    EXPECT_EQ(fs::canonical(j["cwd"].get<std::string>()), fs::canonical(data));
    const auto fds = j["fds"].get<std::map<std::string, std::string>>();
    EXPECT_TRUE(fds.at("0").starts_with("pipe:"));
    EXPECT_EQ(fds.at("1"), fs::canonical(session.log_path()).string());
    EXPECT_EQ(fds.at("2"), fs::canonical(session.log_path()).string());
    EXPECT_EQ(fds.size(), 3u) << j["fds"];

    // The window went to the server's web interface: the server logs the page load.
    EXPECT_TRUE(eventually([&] {
        return read_text(session.log_path()).find("GET /\n") != std::string::npos;
    })) << read_text(session.log_path());

    // A killed program stops nothing in order, but its end closes the pipe: the server ends by itself.
    const pid_t server = j["pid"].get<pid_t>();
    EXPECT_FALSE(process_ended(server));
    program.signal(SIGKILL);
    ASSERT_TRUE(program.wait(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(eventually([&] { return process_ended(server); }, std::chrono::seconds(10)));
    EXPECT_NE(read_text(session.log_path()).find("stdin closed, exiting"), std::string::npos)
        << read_text(session.log_path());
}

}  // namespace
