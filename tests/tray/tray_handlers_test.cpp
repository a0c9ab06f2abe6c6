// The tray's handlers inside a real shell application (Xvfb, a real web view), on a desktop without a tray:
// menu choices arrive as every tray delivers them in the end (a GTK activation of the item), and pointer
// events through the shell's event delivery, so that every kind of event can be tried. The trays' own
// delivery is tried against a tray host and an X11 tray in the program's tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "manifest/context.hpp"
#include "shell/components/autostart.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/files.hpp"
#include "shell/core/testing/gui.hpp"
#include "shell/http/testing/loopback_server.hpp"
#include "shell/tray/menu_internal.hpp"
#include "shell/tray/tray.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/tray.hpp"
#include "src/lib/tray_items.hpp"
#include "src/server/start.hpp"

namespace {

namespace fs = std::filesystem;
using shell::RunEvent;
using shell::testing::eval_json;
using shell::testing::pump_until;
using shell::tray::MenuItem;
using shell::tray::MenuItemKind;

shell::App* g_app = nullptr;
fs::path g_home;
std::vector<MenuItem> g_items;

class TrayEnv : public testing::Environment {
public:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "tray-handlers-XXXXXX").string();
        g_home = mkdtemp(t.data());
        setenv("HOME", g_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
        shell::Builder b;
        b.plugin(shell::components::make_autostart({"--hidden"}));
        auto built = b.build(vintrel::build_app_context(vintrel::embedded_assets()));
        ASSERT_TRUE(built.ok()) << built.error();
        g_app = new shell::App(*built);

        for (const char* id : {"open", "live", "cameras", "recordings", "logs", "update"})
            g_items.push_back(MenuItem::create(id, MenuItemKind::Normal, id));
        g_items.push_back(MenuItem::create("autostart", MenuItemKind::Check, "Start at login"));
        g_app->manage(vintrel::TrayAutostartItem{g_items.back()});
        auto menu = shell::tray::Menu::create(g_items);
        ASSERT_TRUE(menu.ok()) << menu.error();
        auto tray = shell::tray::TrayIconBuilder(vintrel::TRAY_ID)
                        .menu(*menu)
                        .on_menu_event(vintrel::handle_tray_menu_event)
                        .on_tray_icon_event(vintrel::handle_tray_icon_event)
                        .build(*g_app);
        ASSERT_TRUE(tray.ok()) << tray.error();
        EXPECT_EQ(tray->host(), shell::tray::TrayHost::None);

        auto window = vintrel::build_main_window(*g_app, "index.html", false);
        ASSERT_TRUE(window.ok()) << window.error();
        // The start page itself, loaded: until its load commits, the web view holds an empty document
        // that reports "complete" too, and a hash set there is lost when the start page replaces it.
        ASSERT_TRUE(pump_until([&] {
            auto r = eval_json(*window, "return [location.href, document.readyState]");
            return r.ok() && *r == nlohmann::json::array({"app://localhost/index.html", "complete"});
        }));
    }
    void TearDown() override {
        std::error_code ec;  // the web process may still be writing its caches there
        fs::remove_all(g_home, ec);
    }
};
const auto* env = testing::AddGlobalTestEnvironment(new TrayEnv);

shell::Window main_window() { return *g_app->get_window("main"); }
bool visible() { return main_window().is_visible().value_or(false); }

void choose(const std::string& id) {
    for (auto& item : g_items)
        if (item.id() == id) gtk_menu_item_activate(GTK_MENU_ITEM(item.inner()->widget.get()));
}

TEST(TrayHandlers, RoutesShowTheWindowAndSetTheHash) {
    const std::pair<const char*, const char*> cases[] = {
        {"live", "#/live"}, {"cameras", "#/cameras"}, {"recordings", "#/recordings"},
        {"logs", "#/logs"}, {"update", "#/about"},    {"live", "#/live"},
    };
    for (auto [id, hash] : cases) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(main_window().hide().ok());
        ASSERT_TRUE(eval_json(main_window(), "location.hash = ''; return 0").ok());
        choose(id);
        EXPECT_TRUE(visible());
        EXPECT_TRUE(pump_until([&] {
            auto r = eval_json(main_window(), "return location.hash");
            return r.ok() && *r == hash;
        }));
    }
}

TEST(TrayHandlers, OnlyALeftButtonReleaseTogglesTheWindow) {
    using E = RunEvent::TrayIconEvent;
    auto click = [](E::Kind kind, E::Button button, bool up) {
        RunEvent ev{RunEvent::Kind::TrayIcon};
        ev.tray_id = vintrel::TRAY_ID;
        ev.tray_event.kind = kind;
        ev.tray_event.button = button;
        ev.tray_event.button_up = up;
        g_app->emit(ev);
    };
    for (bool start_visible : {false, true}) {
        SCOPED_TRACE(start_visible);
        ASSERT_TRUE((start_visible ? main_window().show() : main_window().hide()).ok());
        click(E::Kind::Click, E::Button::Right, true);
        click(E::Kind::Click, E::Button::Middle, true);
        click(E::Kind::Click, E::Button::Left, false);
        click(E::Kind::DoubleClick, E::Button::Left, true);
        click(E::Kind::Enter, E::Button::Left, true);
        click(E::Kind::Move, E::Button::Left, true);
        click(E::Kind::Leave, E::Button::Left, true);
        EXPECT_EQ(visible(), start_visible);
        click(E::Kind::Click, E::Button::Left, true);
        EXPECT_EQ(visible(), !start_visible);
        // Another tray's events are not this icon's.
        RunEvent other{RunEvent::Kind::TrayIcon};
        other.tray_id = "other";
        g_app->emit(other);
        EXPECT_EQ(visible(), !start_visible);
    }
}

TEST(TrayHandlers, StartAtLoginMarkFollowsTheOutcome) {
    auto launch = g_app->state<shell::components::AutoLaunch>();
    ASSERT_TRUE(launch);
    auto entry = launch->entry_path();
    ASSERT_TRUE(entry.ok());
    MenuItem item = g_app->state<vintrel::TrayAutostartItem>()->item;
    auto widget_mark = [&] {
        return bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item.inner()->widget.get())));
    };

    // The entry is switched by a task; the mark follows once it has.
    const auto marked = [&](bool on, bool entry_there) {
        return pump_until([&] {
            return *item.is_checked() == on && widget_mark() == on && fs::exists(*entry) == entry_there;
        });
    };

    // Enabling fails (a file where the folder should be): the mark goes back off, though GTK ticked it.
    fs::create_directories(entry->parent_path().parent_path());
    std::ofstream(entry->parent_path()) << "in the way";
    choose("autostart");
    EXPECT_TRUE(marked(false, false));

    fs::remove(entry->parent_path());
    choose("autostart");
    EXPECT_TRUE(marked(true, true));

    // Disabling fails (its owner may not write the folder): the mark stays on. Run as root, the owner is
    // another user, in a child, since root's override would let the removal through; the child's
    // choice leaves this process's menu as it was.
    const fs::path folder = entry->parent_path();
    if (geteuid() == 0) {
        for (const auto& p : {folder, *entry}) ASSERT_EQ(::chown(p.c_str(), shell::testing::NOBODY, 0), 0);
        fs::permissions(g_home, fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // The child runs the switch itself: the task pool's threads stay in the parent.
    const std::string seen = shell::testing::in_child([&] {
        if (!shell::testing::leave_root()) return std::string("could not become another user");
        const bool mark = vintrel::switch_autostart(*g_app);
        return std::string(mark ? "on" : "off") + "|" + (fs::exists(*entry) ? "kept" : "removed");
    });
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(seen, "on|kept");

    choose("autostart");
    EXPECT_TRUE(marked(false, false));
}

// A site that answers every request with a page of this title.
shell::testing::LoopbackServer site(std::string title) {
    return shell::testing::LoopbackServer([title](auto& c) {
        const std::string page = "<!doctype html><title>" + title + "</title><body>" + title + "</body>";
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
               std::to_string(page.size()) + "\r\n\r\n" + page);
    });
}

bool shows(const std::string& href, const std::string& title) {
    auto r = eval_json(main_window(), "return [location.href, document.title]", 2);
    return r.ok() && *r == nlohmann::json::array({href, title});
}

// A plain link from the server's page to another site replaces it, as links do. The route items, "Open
// Vintrel" and a second start then load the server's page again (at the route) at the port the server was
// started on, whatever the settings file says by then; on the server's own page a route item only sets
// the hash.
TEST(TrayHandlers, OnAPageOfAnotherSiteTheItemsBringTheServersPageBack) {
    auto server = site("web interface");
    auto other = site("another site");
    vintrel::remember_server_port(*g_app, server.port());
    // Edited since the start: it names another port, which the items must not take.
    const fs::path config = g_home / ".config" / "com.vintrel.desktop";
    fs::create_directories(config);
    std::ofstream(config / "settings.json") << "{\"port\": " << other.port() << ", \"keep_awake\": false}";
    const std::string home = server.base() + "/";
    const struct {
        const char* what;
        std::function<void()> act;
        std::string lands;
    } cases[] = {
        {"live", [] { choose("live"); }, home + "#/live"},
        {"update", [] { choose("update"); }, home + "#/about"},
        {"open", [] { choose("open"); }, home},
        {"second start", [] { vintrel::on_second_instance(*g_app, {"Vintrel"}, "/"); }, home},
    };
    ASSERT_TRUE(main_window().navigate(home).ok());
    ASSERT_TRUE(pump_until([&] { return shows(home, "web interface"); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(main_window().hide().ok());
        ASSERT_TRUE(eval_json(main_window(), "const a = document.createElement('a'); a.href = '" +
                                                 other.base() +
                                                 "/away'; document.body.append(a); a.click(); return 1")
                        .ok());
        ASSERT_TRUE(pump_until([&] { return shows(other.base() + "/away", "another site"); }));
        c.act();
        EXPECT_TRUE(pump_until([&] { return shows(c.lands, "web interface"); }))
            << "the server's page never came back";
        EXPECT_TRUE(visible());
    }

    ASSERT_TRUE(eval_json(main_window(), "window.__mark = 1; return 1").ok());
    choose("cameras");
    EXPECT_TRUE(pump_until([&] { return shows(home + "#/cameras", "web interface"); }));
    EXPECT_EQ(eval_json(main_window(), "return window.__mark").value_or(nullptr), 1)
        << "the page was loaded anew";

    fs::remove(config / "settings.json");
    ASSERT_TRUE(main_window().navigate("app://localhost/index.html").ok());
    ASSERT_TRUE(pump_until([&] {
        auto r = eval_json(main_window(), "return [location.href, document.readyState]");
        return r.ok() && *r == nlohmann::json::array({"app://localhost/index.html", "complete"});
    }));
}

}  // namespace
