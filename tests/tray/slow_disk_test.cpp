// A disk that is slow to sync does not hold the GUI thread: while the keep-awake commands wait for the
// settings file's sync, a window's state or the login entry for their own, the tray's menu (exported on a
// private session bus and read by the tray host double) is still answered.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/components/autostart.hpp"
#include "shell/components/window_state.hpp"
#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/internal.hpp"
#include "shell/core/testing/gui.hpp"
#include "shell/tray/tray.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lib/tray.hpp"
#include "src/lib/tray_items.hpp"
#include "tests/testing/desktop.hpp"

namespace {

// The sync of a settings file being written, once a test holds it: it waits until the test lets it go
// (or a minute has passed, so that a GUI thread stuck in it ends the test instead of hanging it).
struct SyncGate {
    std::mutex mu;
    std::condition_variable cv;
    std::string file;  // a part of the name of the files whose sync is held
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
    if (n > 0) {
        std::unique_lock lock(gate.mu);
        if (gate.hold &&
            std::string_view(path, static_cast<std::size_t>(n)).find(gate.file) != std::string_view::npos) {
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

// One application for the tests: a tray exported on a private bus, read by the tray host double.
struct World {
    TempDir home;
    PrivateBus bus;
    Process host;
    std::optional<shell::App> app;
    std::optional<shell::tray::TrayIcon> tray;
    json item;
    fs::path host_script = fs::path(VINTREL_DOUBLES_DIR) / "tray_host.py";
};
World* world = nullptr;

class SlowDiskEnv : public ::testing::Environment {
public:
    void SetUp() override {
        world = new World;
        ::setenv("HOME", world->home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (world->home.path() / "config").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", world->bus.address().c_str(), 1);
        const fs::path items = world->home.path() / "items.jsonl";
        world->host = start_process(world->host_script, {"watch", items.string()}, own_environment(),
                                    world->home.path());
        ASSERT_TRUE(eventually([] { return world->host.output().find("ready") != std::string::npos; }))
            << world->host.output();

        shell::Builder b;
        b.plugin(shell::components::make_window_state());
        b.plugin(shell::components::make_autostart({"--hidden"}));
        b.manage_ptr(std::make_shared<vintrel::Awake>());
        b.invoke_handler(vintrel::invoke_dispatch);
        shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
        context.permissions = vintrel::build_permission_tables();
        auto built = b.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        world->app.emplace(*built);
        const auto login =
            shell::tray::MenuItem::create("autostart", shell::tray::MenuItemKind::Check, "Start at login");
        world->app->manage(vintrel::TrayAutostartItem{login});
        auto menu = shell::tray::Menu::create(
            {shell::tray::MenuItem::create("open", shell::tray::MenuItemKind::Normal, "Open Vintrel"),
             login});
        ASSERT_TRUE(menu.ok()) << menu.error();
        auto tray = shell::tray::TrayIconBuilder(vintrel::TRAY_ID).menu(*menu).build(*world->app);
        ASSERT_TRUE(tray.ok()) << tray.error();
        world->tray.emplace(*tray);
        ASSERT_TRUE(shell::testing::pump_until([&] {
            const std::string lines = read_text(items);
            world->item = json::parse(lines.substr(0, lines.find('\n')), nullptr, false);
            return world->item.is_object() && world->item.contains("service");
        })) << world->host.output();
    }
    void TearDown() override {
        world->host.signal(SIGTERM);
        world->host.wait(std::chrono::seconds(10));
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new SlowDiskEnv);

// Holds the sync of the files whose name holds `file`, lets `act` start a write of one, and reads the
// tray's menu once the sync waits; then lets the sync go. Whether the menu was answered while the sync was
// still held; `then` runs at that moment.
::testing::AssertionResult menu_answers_while_a_sync_waits(
    const std::string& file, const std::function<void()>& act, const std::function<void()>& then = [] {}) {
    {
        std::lock_guard lock(gate.mu);
        gate.file = file;
        gate.held = false;
        gate.released = false;
        gate.hold = true;
    }
    bool answered_while_held = false;
    std::string menu_read;
    std::thread reader([&] {
        {
            std::unique_lock lock(gate.mu);
            gate.cv.wait_for(lock, std::chrono::minutes(1), [] { return gate.held; });
        }
        Ran read = run_to_end(world->host_script, {"menu", world->item["service"], world->item["path"]},
                              own_environment(), world->home.path());
        menu_read = read.output;
        bool held = false;
        {
            std::lock_guard lock(gate.mu);
            held = gate.held;
        }
        // Only this thread lets the sync go: it is still held while `then` looks.
        answered_while_held = held && json::parse(read.output, nullptr, false).is_array();
        then();
        {
            std::lock_guard lock(gate.mu);
            gate.released = true;
            gate.hold = false;
        }
        gate.cv.notify_all();
    });
    act();
    const bool read_done = shell::testing::pump_until(
        [&] {
            std::lock_guard lock(gate.mu);
            return gate.released;
        },
        120);
    reader.join();
    if (!read_done) return ::testing::AssertionFailure() << "no sync was held";
    if (!answered_while_held) return ::testing::AssertionFailure() << "the menu read gave: " << menu_read;
    return ::testing::AssertionSuccess();
}

// The keep-awake calls wait for their sync in a task, in the order of the calls: none has answered while
// the first waits, and each get sees the set before it.
TEST(SlowDisk, TheTrayAnswersWhileTheSettingsWaitForTheirSync) {
    Answers answers;
    size_t answers_then = 0;
    EXPECT_TRUE(menu_answers_while_a_sync_waits(
        ".settings.json.tmp-",
        [&] {
            for (auto [command, args] : {std::pair{"set_keep_awake", json{{"on", true}}},
                                         {"get_keep_awake", json::object()},
                                         {"set_keep_awake", json{{"on", false}}},
                                         {"get_keep_awake", json::object()}}) {
                shell::CommandCall call = keep_awake_call(command, args, answers);
                ASSERT_TRUE(vintrel::invoke_dispatch(*world->app, call));
            }
        },
        [&] { answers_then = answers.size(); }));
    EXPECT_EQ(answers_then, 0u) << "a read of the settings overtook their write";
    ASSERT_TRUE(shell::testing::pump_until([&] { return answers.size() == 4; }, 60));
    EXPECT_EQ(answers.got, (std::vector<json>{nullptr, true, nullptr, false}));
    EXPECT_EQ(read_text(world->home.path() / "config" / "com.vintrel.desktop" / "settings.json"),
              "{\n  \"port\": 0,\n  \"keep_awake\": false\n}");
}

// A window resized: its state is written after a moment, by a task.
TEST(SlowDisk, TheTrayAnswersWhileTheWindowStateWaitsForItsSync) {
    auto window = world->app->create_window({.label = "main",
                                             .url = shell::WebviewUrl::app("index.html"),
                                             .title = "Vintrel",
                                             .width = 400,
                                             .height = 300,
                                             .visible = true});
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(shell::testing::pump_until([&] { return window->is_visible().value_or(false); }));
    EXPECT_TRUE(menu_answers_while_a_sync_waits(".window-state.json.tmp-", [&] {
        gtk_window_resize(GTK_WINDOW(window->inner()->window), 500, 350);
    }));
    const fs::path state = world->home.path() / "config" / "com.vintrel.desktop" / ".window-state.json";
    EXPECT_TRUE(shell::testing::pump_until([&] {
        const json saved = json::parse(read_text(state), nullptr, false);
        return saved.is_object() && saved.value("main", json::object()).value("width", 0) == 500;
    })) << read_text(state);
}

// "Start at login" chosen: the login entry is written by a task.
TEST(SlowDisk, TheTrayAnswersWhileTheLoginEntryWaitsForItsSync) {
    EXPECT_TRUE(menu_answers_while_a_sync_waits(
        "Vintrel.desktop.tmp-", [] { vintrel::handle_tray_menu_event(*world->app, "autostart"); }));
    auto entry = world->app->state<shell::components::AutoLaunch>()->entry_path();
    ASSERT_TRUE(entry.ok()) << entry.error();
    const auto item = world->app->state<vintrel::TrayAutostartItem>()->item;
    EXPECT_TRUE(
        shell::testing::pump_until([&] { return fs::exists(*entry) && item.is_checked().value_or(false); }));
}

}  // namespace
