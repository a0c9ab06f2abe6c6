// A page's calls when one of the web engine's own processes ends under them while the page lives on: the
// engine lets go of the call's request, the program ends the call (a save's dialog closes as a cancel,
// nothing is written), and the page's promise still settles with a text. A page served over http from
// 127.0.0.1 in window "main" calls save_download through the real page API, permission tables,
// dispatcher and native save dialog.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/components/dialog.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/files.hpp"
#include "shell/core/testing/gui.hpp"
#include "shell/core/upload.hpp"
#include "shell/http/testing/loopback_server.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"
#include "tests/testing/program.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::testing::eval_json;
using shell::testing::pump_until;

struct World {
    vintrel::testing::TempDir home;
    std::optional<shell::testing::TempDir> disk;  // where large bodies wait, on a disk where there is one
    fs::path cache;
    std::unique_ptr<shell::testing::LoopbackServer> site;
    std::optional<shell::App> app;
    std::optional<shell::Window> main;
    fs::path work() const { return home.path() / "work"; }
};
World* world = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        world = new World();
        fs::create_directories(world->work());
        setenv("XDG_CONFIG_HOME", (world->home.path() / "config").c_str(), 1);
        if (auto folder = shell::testing::disk_folder()) world->disk.emplace(*folder);
        world->cache = world->disk ? world->disk->path : world->home.path() / "cache";
        setenv("XDG_CACHE_HOME", world->cache.c_str(), 1);
        ASSERT_EQ(chdir(world->work().c_str()), 0);  // the native save dialog starts here
        world->site = std::make_unique<shell::testing::LoopbackServer>([](auto& c) {
            const std::string page = "<!doctype html><title>web interface</title><body>recordings</body>";
            c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(page.size()) + "\r\n\r\n" + page);
        });
        shell::Builder b;
        b.plugin(shell::components::make_dialog());
        b.manage_ptr(std::make_shared<vintrel::Awake>());
        b.invoke_handler(vintrel::invoke_dispatch);
        shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
        context.permissions = vintrel::build_permission_tables();
        context.byte_array_commands = vintrel::byte_array_commands();
        auto built = b.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        world->app.emplace(*built);
        auto w = world->app->create_window({.label = "main",
                                            .url = shell::WebviewUrl::external(world->site->base() + "/"),
                                            .title = "Vintrel",
                                            .width = 640,
                                            .height = 400,
                                            .visible = true});
        ASSERT_TRUE(w.ok()) << w.error();
        world->main.emplace(*w);
        ASSERT_TRUE(pump_until([] {
            auto r = eval_json(*world->main, "document.title + '|' + typeof window.__SHELL__", 2);
            return r.ok() && *r == "web interface|object";
        })) << "the served page never loaded";
    }
    void TearDown() override {
        world->site.reset();
        world->disk.reset();
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The processes below `root`, by the first 15 characters of their names (all the kernel keeps).
std::vector<pid_t> descendants_named(pid_t root, const std::string& comm) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = vintrel::testing::read_text(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        pid_t ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        const pid_t pid = std::stoi(name);
        children[ppid].push_back(pid);
        std::string own = vintrel::testing::read_text(e.path() / "comm");
        if (!own.empty() && own.back() == '\n') own.pop_back();
        names[pid] = own;
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            if (names[c] == comm.substr(0, 15)) found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

int kill_named(const std::string& comm) {
    int killed = 0;
    for (pid_t pid : descendants_named(getpid(), comm))
        if (::kill(pid, SIGKILL) == 0) ++killed;
    return killed;
}

GtkWidget* open_file_chooser() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
}

fs::path uploads_folder() { return world->cache / "com.vintrel.desktop" / "uploads"; }

// How many bytes the files of unfinished uploads that this process holds open reach.
std::uintmax_t upload_bytes_held() {
    std::uintmax_t bytes = 0;
    const std::string prefix = uploads_folder().string() + "/";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind(prefix, 0) != 0) continue;
        const auto size = fs::file_size(e.path(), ec);
        if (!ec) bytes += size;
    }
    return bytes;
}

bool nothing_held() { return shell::unfinished_uploads() == 0 && upload_bytes_held() == 0; }

json page_outcome() {
    auto r = eval_json(*world->main, "return window.__dl === undefined ? null : window.__dl;");
    return r.ok() ? *r : json(nullptr);
}

// The engine's network process ends while a save is on its way: with its dialog open, or half-way
// through a body sent in parts. The page lives on, so its call must settle; the dialog closes as a
// cancel and nothing is written or held.
TEST(EngineProcess, ACallWhoseRequestTheEngineLetsGoSettlesAndSavesNothing) {
    constexpr size_t big = size_t(200) << 20;
    ASSERT_EQ(eval_json(*world->main,
                        "window.__big = new Uint8Array(" + std::to_string(big) +
                            "); for (let i = 0; i < __big.length; i += 4096) __big[i] = i >> 12; return 1;",
                        120)
                  .value_or(nullptr),
              1);
    enum class Moment { DialogOpen, HalfUploaded };
    const struct {
        const char* name;
        const char* process;
        const char* payload_js;
        Moment moment;
    } cases[] = {
        {"json.bin", "WebKitNetworkProcess", "[104, 105]", Moment::DialogOpen},
        {"parts.bin", "WebKitNetworkProcess", "window.__big", Moment::DialogOpen},
        {"halfway.bin", "WebKitNetworkProcess", "window.__big", Moment::HalfUploaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine starts its network process again when the page next loads something over the
        // network; one ended in an earlier row has no successor until then.
        ASSERT_TRUE(eval_json(*world->main, "fetch('/?again').catch(() => {}); return 1;").ok());
        ASSERT_TRUE(pump_until([&] { return !descendants_named(getpid(), c.process).empty(); }, 60))
            << "no " << c.process << " below this process";
        ASSERT_EQ(
            eval_json(*world->main, "window.__dl = undefined; __SHELL__.invoke('save_download', " +
                                        std::string(c.payload_js) + ", {headers: {'x-filename': '" + c.name +
                                        "'}}).then(v => { window.__dl = {ok: v}; }, "
                                        "e => { window.__dl = {err: e}; }); return 1;")
                .value_or(nullptr),
            1);
        if (c.moment == Moment::DialogOpen) {
            ASSERT_TRUE(pump_until([] { return open_file_chooser() != nullptr; }, 120))
                << "no dialog appeared";
        } else {
            ASSERT_TRUE(pump_until([&] { return upload_bytes_held() >= big / 2; }, 120))
                << "the upload never got half-way";
        }
        ASSERT_GE(kill_named(c.process), 1);
        json answer;
        ASSERT_TRUE(pump_until([&] { return !(answer = page_outcome()).is_null(); }, 60))
            << "the page's call never settled";
        ASSERT_TRUE(answer.contains("err")) << answer;
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with("the call could not be sent: ")) << answer;
        EXPECT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 30)) << "the dialog stayed";
        EXPECT_TRUE(pump_until(nothing_held, 30)) << "an upload or its file was kept";
        EXPECT_FALSE(fs::exists(world->work() / c.name));
        // The page goes on with a new network process.
        auto next = eval_json(*world->main,
                              "window.__k = undefined; __SHELL__.invoke('get_keep_awake').then(v => { "
                              "window.__k = {ok: v}; }, e => { window.__k = {err: e}; }); return 1;");
        ASSERT_TRUE(next.ok());
        json k;
        EXPECT_TRUE(pump_until(
            [&] {
                auto r = eval_json(*world->main, "return window.__k === undefined ? null : window.__k;");
                return r.ok() && !(k = *r).is_null();
            },
            60));
        EXPECT_EQ(k, json({{"ok", false}}));
    }
}

}  // namespace
