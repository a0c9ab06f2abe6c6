// The main window in a real WebKit web view under the test's X display: closing hides it, and the page
// hears about every change of visibility through the vintrel-window-visibility event.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/gui.hpp"
#include "src/lib/main_window.hpp"
#include "src/server/start.hpp"
#include "tests/testing/program.hpp"

namespace {

using nlohmann::json;
using shell::testing::eval_json;
using shell::testing::pump_for;
using shell::testing::pump_until;

shell::App* g_app = nullptr;

// Longer than the 1.2 s re-send, so a report that is still due has arrived when this has passed.
constexpr double SETTLE_SECONDS = 2.0;

class MainWindowEnv : public testing::Environment {
public:
    void SetUp() override {
        shell::Builder builder;
        shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
        context.permissions = vintrel::build_permission_tables();
        auto built = builder.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        g_app = new shell::App(*built);
    }
};
const auto* env = testing::AddGlobalTestEnvironment(new MainWindowEnv);

// Counts the window's own focus-in and resize events (the display maps, sizes and focuses a window as it
// shows it). Each of them sends a "visible" report and its re-send besides the ones under test.
struct OwnEvents {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    explicit OwnEvents(const shell::Window& w, bool resizes = true) {
        auto c = count;
        EXPECT_TRUE(w.on_event([c, resizes](const shell::WindowEvent& e) {
                         using K = shell::WindowEvent::Kind;
                         if (e.kind == K::Focused || (resizes && e.kind == K::Resized)) ++*c;
                     }).ok());
    }
    int get() const { return count->load(); }
};

// A fresh window "main" on the start page, loaded, with a recorder of visibility reports installed.
shell::Window open_main(bool visible) {
    if (auto old = g_app->get_window(vintrel::MAIN_WINDOW)) {
        (void)old->destroy();
        pump_until([] { return !g_app->get_window(vintrel::MAIN_WINDOW); });
    }
    auto w = vintrel::build_main_window(*g_app, "index.html", visible);
    EXPECT_TRUE(w.ok()) << w.error();
    EXPECT_TRUE(pump_until([&] {
        // A script sent while the first page replaces about:blank may never answer; ask briefly, often.
        auto ready =
            eval_json(*w, "document.readyState === 'complete' && !!document.getElementById('msg')", 0.5);
        return ready.ok() && *ready == true;
    })) << "the start page never loaded";
    // Let the reports of the new window's map, size and focus, and their re-sends, pass.
    pump_for(visible ? SETTLE_SECONDS : 0.3);
    auto installed = eval_json(*w, R"(
        window.__vis = [];
        window.addEventListener('vintrel-window-visibility', e => window.__vis.push(e.detail));
        return true;)");
    EXPECT_TRUE(installed.ok()) << installed.error();
    return *w;
}

json reports(const shell::Window& w) {
    auto r = eval_json(w, "window.__vis");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
}

void clear_reports(const shell::Window& w) { ASSERT_TRUE(eval_json(w, "(window.__vis = [], true)").ok()); }

json repeat_visible(bool visible, int times) {
    json out = json::array();
    for (int i = 0; i < times; ++i) out.push_back(json{{"visible", visible}});
    return out;
}

// How many reports said visible and how many hidden.
std::pair<int, int> tally(const json& reports) {
    int shown = 0, hidden = 0;
    for (const auto& r : reports) (r["visible"] == true ? shown : hidden)++;
    return {shown, hidden};
}

GtkWindow* gtk_window_titled(const char* title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && std::strcmp(t, title) == 0 && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

// The test display runs no window manager, so nothing ever minimizes a window; deliver the state change
// the window manager would send.
void deliver_window_state(GtkWindow* window, bool iconified) {
    GdkEvent* e = gdk_event_new(GDK_WINDOW_STATE);
    e->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    e->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
    e->window_state.new_window_state = iconified ? GDK_WINDOW_STATE_ICONIFIED : GdkWindowState(0);
    gtk_widget_event(GTK_WIDGET(window), e);
    gdk_event_free(e);
}

TEST(MainWindow, IsBuiltAsTheProgramsOneWindow) {
    shell::Window w = open_main(true);
    EXPECT_EQ(*w.url(), "app://localhost/index.html");
    EXPECT_TRUE(*w.is_visible());
    GtkWindow* gw = gtk_window_titled("Vintrel");
    ASSERT_NE(gw, nullptr);
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    // A second window under the same label is refused with the shell's text.
    auto again = vintrel::build_main_window(*g_app, "index.html", false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a window with label `main` already exists");
}

TEST(MainWindow, CloseHidesAndReportsHiddenOnceWithoutResend) {
    shell::Window w = open_main(true);
    OwnEvents own(w);  // the display is shared: a focus-in from elsewhere adds its own pair
    ASSERT_TRUE(w.close().ok());
    ASSERT_TRUE(pump_until([&] { return reports(w).size() >= 1; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return tally(reports(w)) == std::make_pair(2 * own.get(), 1); }, 5);
    json got = reports(w);
    EXPECT_EQ(tally(got), std::make_pair(2 * own.get(), 1)) << got;
    EXPECT_FALSE(*w.is_visible());
    EXPECT_TRUE(g_app->get_window(vintrel::MAIN_WINDOW).has_value()) << "closing must keep the window";
}

TEST(MainWindow, SecondInstanceBringsTheHiddenWindowForward) {
    shell::Window w = open_main(false);
    OwnEvents own(w);
    // The single-instance service delivers a second launch on a thread of its own; its arguments and
    // working directory change nothing.
    std::atomic<bool> done = false;
    std::thread second([&] {
        vintrel::on_second_instance(*g_app, {"Vintrel", "--hidden"}, "/nonexistent");
        done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    second.join();
    EXPECT_TRUE(*w.is_visible());
    EXPECT_FALSE(*w.is_minimized());
    // "visible" at once and once more later, and a pair for each focus-in or resize the show causes.
    ASSERT_TRUE(pump_until([&] { return reports(w).size() >= 2; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return reports(w) == repeat_visible(true, 2 + 2 * own.get()); }, 5);
    EXPECT_EQ(reports(w), repeat_visible(true, 2 + 2 * own.get()));
}

TEST(MainWindow, ShowOnTheGuiThreadReportsVisibleTwice) {
    shell::Window w = open_main(false);
    OwnEvents own(w);
    vintrel::show_main_window(*g_app);
    EXPECT_TRUE(*w.is_visible());
    ASSERT_TRUE(pump_until([&] { return reports(w).size() >= 2; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return reports(w) == repeat_visible(true, 2 + 2 * own.get()); }, 5);
    EXPECT_EQ(reports(w), repeat_visible(true, 2 + 2 * own.get()));
}

// The display is shared with other tests running at the same time, whose windows may take and give back
// focus; every focus-in and resize the window really sees is counted and accounted for.
TEST(MainWindow, FocusInReportsVisibleAndFocusOutNothing) {
    shell::Window w = open_main(true);
    auto other = g_app->create_window(
        {.label = "other", .url = shell::WebviewUrl::app("index.html"), .width = 200, .height = 100});
    ASSERT_TRUE(other.ok()) << other.error();
    OwnEvents own(w);
    ASSERT_TRUE(w.set_focus().ok());
    ASSERT_TRUE(pump_until([&] { return own.get() >= 1; })) << "the display never focused the window";
    pump_for(SETTLE_SECONDS);
    clear_reports(w);

    // Focus moves away: nothing is sent for that.
    int before = own.get();
    // A focus-in that lands late in the settling time still has its re-send on the way: wait for it.
    auto expected = [&] { return repeat_visible(true, 2 * (own.get() - before)); };
    ASSERT_TRUE(other->set_focus().ok());
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return reports(w) == expected(); }, 5);
    EXPECT_EQ(reports(w), expected());

    // Focus comes back: "visible" and its re-send.
    clear_reports(w);
    before = own.get();
    ASSERT_TRUE(w.set_focus().ok());
    ASSERT_TRUE(pump_until([&] { return own.get() > before; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return reports(w) == expected(); }, 5);
    EXPECT_EQ(reports(w), expected());
    (void)other->destroy();
}

TEST(MainWindow, ResizeWhileMinimizedReportsHidden) {
    shell::Window w = open_main(true);
    GtkWindow* gw = gtk_window_titled("Vintrel");
    ASSERT_NE(gw, nullptr);
    pump_for(SETTLE_SECONDS);
    OwnEvents focus(w, /*resizes=*/false);  // a focus-in from elsewhere on the shared display
    clear_reports(w);

    deliver_window_state(gw, true);
    EXPECT_TRUE(*w.is_minimized());
    gtk_window_resize(gw, 900, 600);
    ASSERT_TRUE(pump_until([&] { return tally(reports(w)).second >= 2; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return tally(reports(w)) == std::make_pair(2 * focus.get(), 2); }, 5);
    EXPECT_EQ(tally(reports(w)), std::make_pair(2 * focus.get(), 2))
        << "minimizing, then a resize while minimized";

    clear_reports(w);
    int before = focus.get();
    deliver_window_state(gw, false);
    ASSERT_TRUE(pump_until([&] { return tally(reports(w)).first >= 2; }));
    pump_for(SETTLE_SECONDS);
    pump_until([&] { return tally(reports(w)) == std::make_pair(2 + 2 * (focus.get() - before), 0); }, 5);
    EXPECT_EQ(tally(reports(w)), std::make_pair(2 + 2 * (focus.get() - before), 0))
        << "restoring reports visible and its re-send";
}

// The start page's process ends (killed here, as the engine ends it when it runs out of memory): the
// start page is loaded again, showing the status it showed.
TEST(MainWindow, AStartPageWhoseProcessEndsComesBackWithItsStatus) {
    shell::Window w = open_main(false);
    const std::string message = "Could not start the Vintrel server: the server exited (exit status: 1)";
    vintrel::set_status(*g_app, message, "last line of the log", true);
    const auto shows_status = [&](bool fresh) {
        auto r = eval_json(w, "return [document.getElementById('msg').textContent, typeof window.__mark]", 2);
        return r.ok() && *r == json::array({message, fresh ? "undefined" : "number"});
    };
    ASSERT_TRUE(eval_json(w, "window.__mark = 1; return 1").ok());
    ASSERT_TRUE(pump_until([&] { return shows_status(false); }));
    ASSERT_GE(vintrel::testing::kill_page_processes(getpid()), 1);
    EXPECT_TRUE(pump_until([&] { return shows_status(true); }, 60))
        << "the start page never came back as it was";
}

TEST(MainWindow, ShowWithoutAWindowDoesNothing) {
    if (auto old = g_app->get_window(vintrel::MAIN_WINDOW)) {
        ASSERT_TRUE(old->destroy().ok());
        pump_until([] { return !g_app->get_window(vintrel::MAIN_WINDOW); });
    }
    vintrel::show_main_window(*g_app);
    vintrel::on_second_instance(*g_app, {}, "");
    pump_for(0.2);
    EXPECT_FALSE(g_app->get_window(vintrel::MAIN_WINDOW).has_value());
}

}  // namespace
