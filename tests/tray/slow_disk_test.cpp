// A disk that is slow to sync does not hold the GUI thread: while the keep-awake commands wait for the
// settings file's sync, the tray's menu (exported on a private session bus and read by the tray host
// double) is still answered, and the commands answer in the order of their calls once the sync is done.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/testing/gui.hpp"
#include "shell/tray/tray.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lib/tray.hpp"
#include "tests/testing/desktop.hpp"

namespace {

// The sync of a settings file being written, once a test holds it: it waits until the test lets it go
// (or a minute has passed, so that a GUI thread stuck in it ends the test instead of hanging it).
struct SyncGate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool held = false;  // a sync waits at the gate now
    bool released = false;
};
SyncGate gate;

}  // namespace

// Every fsync of the test program comes here first (the program's own definition goes before the C
// library's).
extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    char path[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (n > 0 && std::string_view(path, static_cast<std::size_t>(n)).find(".settings.json.tmp-") !=
                     std::string_view::npos) {
        std::unique_lock lock(gate.mu);
        if (gate.hold) {
            gate.held = true;
            gate.cv.notify_all();
            gate.cv.wait_for(lock, std::chrono::minutes(1), [] { return gate.released; });
            gate.held = false;
        }
    }
    return real(fd);
}

namespace {

namespace fs = std::filesystem;
using namespace vintrel::testing;
using nlohmann::json;

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Answers of the calls, in the order they came.
struct Answers {
    std::mutex mu;
    std::vector<json> got;
    size_t size() {
        std::lock_guard l(mu);
        return got.size();
    }
};

shell::CommandCall keep_awake_call(const std::string& command, json args, Answers& answers) {
    shell::CommandCall call;
    call.command = command;
    call.payload = std::move(args);
    call.window_label = "main";
    call.webview_label = "main";
    call.responder = std::make_shared<shell::Responder>([&answers](bool ok, std::string body) {
        std::lock_guard l(answers.mu);
        answers.got.push_back(ok ? json::parse(body, nullptr, false) : json{{"err", body}});
    });
    return call;
}

TEST(SlowDisk, TheTrayAnswersWhileTheSettingsWaitForTheirSync) {
    TempDir home;
    PrivateBus bus;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const fs::path items = home.path() / "items.jsonl";
    const fs::path host_script = fs::path(VINTREL_DOUBLES_DIR) / "tray_host.py";
    Process host = start_process(host_script, {"watch", items.string()}, own_environment(), home.path());
    ASSERT_TRUE(eventually([&] { return host.output().find("ready") != std::string::npos; }))
        << host.output();

    shell::Builder b;
    b.manage_ptr(std::make_shared<vintrel::Awake>());
    b.invoke_handler(vintrel::invoke_dispatch);
    shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
    context.permissions = vintrel::build_permission_tables();
    auto built = b.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error();
    shell::App app = *built;
    auto menu = shell::tray::Menu::create(
        {shell::tray::MenuItem::create("open", shell::tray::MenuItemKind::Normal, "Open Vintrel")});
    ASSERT_TRUE(menu.ok()) << menu.error();
    auto tray = shell::tray::TrayIconBuilder(vintrel::TRAY_ID).menu(*menu).build(app);
    ASSERT_TRUE(tray.ok()) << tray.error();
    json item;
    ASSERT_TRUE(shell::testing::pump_until([&] {
        const std::string lines = read_text(items);
        const auto first = lines.substr(0, lines.find('\n'));
        item = json::parse(first, nullptr, false);
        return item.is_object() && item.contains("service");
    })) << host.output();

    // The tray's menu is read while the first call waits for its sync; the calls stay unanswered then.
    bool answered_while_held = false;
    size_t answers_then = 0;
    std::string menu_read;
    Answers answers;
    std::thread reader([&] {
        {
            std::unique_lock lock(gate.mu);
            gate.cv.wait_for(lock, std::chrono::minutes(1), [] { return gate.held; });
        }
        Ran read =
            run_to_end(host_script, {"menu", item["service"], item["path"]}, own_environment(), home.path());
        menu_read = read.output;
        {
            std::lock_guard lock(gate.mu);
            answered_while_held = gate.held && json::parse(read.output, nullptr, false).is_array();
            answers_then = answers.size();
            gate.released = true;
        }
        gate.cv.notify_all();
    });
    {
        std::lock_guard lock(gate.mu);
        gate.hold = true;
    }
    for (auto [command, args] : {std::pair{"set_keep_awake", json{{"on", true}}},
                                 {"get_keep_awake", json::object()},
                                 {"set_keep_awake", json{{"on", false}}},
                                 {"get_keep_awake", json::object()}}) {
        shell::CommandCall call = keep_awake_call(command, args, answers);
        ASSERT_TRUE(vintrel::invoke_dispatch(app, call));
    }
    const bool read_done = shell::testing::pump_until(
        [&] {
            std::lock_guard lock(gate.mu);
            return gate.released;
        },
        120);
    reader.join();
    EXPECT_TRUE(read_done);
    EXPECT_TRUE(answered_while_held) << "the menu read gave: " << menu_read;
    EXPECT_EQ(answers_then, 0u) << "a read of the settings overtook their write";

    // Each get sees the set before it.
    ASSERT_TRUE(shell::testing::pump_until([&] { return answers.size() == 4; }, 60));
    EXPECT_EQ(answers.got, (std::vector<json>{nullptr, true, nullptr, false}));
    EXPECT_EQ(read_text(home.path() / "config" / "com.vintrel.desktop" / "settings.json"),
              "{\n  \"port\": 0,\n  \"keep_awake\": false\n}");

    host.signal(SIGTERM);
    host.wait(std::chrono::seconds(10));
}

}  // namespace
