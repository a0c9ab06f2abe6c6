#include "src/lib/main_window.hpp"

#include <glib.h>

#include "shell/core/gui.hpp"
#include "shell/url/url.hpp"
#include "src/server/start.hpp"

namespace vintrel {
namespace {

// The re-send of a "visible" report 1.2 s later: a page that was still loading or frozen while hidden
// may have missed the first one. A timer on the GUI loop does this without a thread per report.
constexpr guint RESEND_DELAY_MS = 1200;

// Said on the page the window shows in place of a page whose process keeps ending. The tray's entries and a
// second launch send the window to the server's page again.
constexpr const char* STOPPED_PAGE_ADVICE =
    "To bring the interface back, choose Open Vintrel or one of its pages in the menu of the Vintrel icon "
    "in the tray, or start Vintrel again.";

struct Resend {
    shell::Window window;
    std::string script;
};

}  // namespace

std::string visibility_script(bool visible) {
    return std::string("window.dispatchEvent(new CustomEvent('vintrel-window-visibility',{detail:{visible:") +
           (visible ? "true" : "false") + "}}))";
}

shell::Result<shell::Window> build_main_window(const shell::App& app, const std::string& first_page,
                                               bool visible) {
    const bool external = first_page.find("://") != std::string::npos;
    shell::WindowOptions options{
        .label = MAIN_WINDOW,
        .url = external ? shell::WebviewUrl::external(first_page) : shell::WebviewUrl::app(first_page),
        .title = "Vintrel",
        .width = 1280,
        .height = 800,
        .min_width = 640,
        .min_height = 400,
        .visible = visible,
        .stopped_page_advice = STOPPED_PAGE_ADVICE,
    };
    auto window = app.create_window(std::move(options));
    if (!window.ok()) return window;
    shell::Window second = *window;
    std::weak_ptr<shell::AppInner> weak_app = app.inner();
    (void)window->on_event([second, weak_app](const shell::WindowEvent& e) {
        on_main_window_event(second, e);
        // A start page loaded anew (its process ended and it was reloaded) shows its status again.
        if (e.kind == shell::WindowEvent::Kind::PageLoaded)
            if (auto a = weak_app.lock()) show_status_again(shell::App(a));
    });
    return window;
}

void on_main_window_event(const shell::Window& window, const shell::WindowEvent& event) {
    using K = shell::WindowEvent::Kind;
    switch (event.kind) {
        case K::CloseRequested:
            event.prevent_close();
            (void)window.hide();
            emit_window_visibility(window, false);
            break;
        case K::Focused:
            emit_window_visibility(window, true);
            break;
        case K::Resized:
            if (auto minimized = window.is_minimized(); minimized.ok())
                emit_window_visibility(window, !*minimized);
            break;
        default:
            break;
    }
}

void show_main_window(const shell::App& app) {
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    emit_window_visibility(*window, true);
}

void emit_window_visibility(const shell::Window& window, bool visible) {
    std::string script = visibility_script(visible);
    (void)window.eval(script);
    if (!visible) return;
    auto* resend = new Resend{window, std::move(script)};
    auto schedule = [resend] {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, RESEND_DELAY_MS,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Resend*>(data);
                (void)r->window.eval(r->script);
                return G_SOURCE_REMOVE;
            },
            resend, [](gpointer data) { delete static_cast<Resend*>(data); });
    };
    if (!shell::gui::dispatch(schedule).ok()) delete resend;
}

bool bring_back_server_page(const shell::App& app, const std::string& route) {
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return false;
    // The address the server was started at, kept in memory: this runs on the GUI thread, which reads no
    // file, and a port edited in the settings since would lead nowhere.
    const auto address = server_address(app);
    if (!address) return false;
    auto server = shell::Url::parse(*address);
    if (!server.ok()) return false;
    auto shown = window->url();
    if (!shown.ok() || shown->starts_with(START_PAGE_ORIGIN)) return false;
    if (auto current = shell::Url::parse(*shown); current.ok() && current->origin() == server->origin())
        return false;
    return window->navigate(server->href() + (route.empty() ? "" : "#/" + route)).ok();
}

void on_second_instance(const shell::App& app, const std::vector<std::string>&, const std::string&) {
    (void)bring_back_server_page(app, "");
    show_main_window(app);
}

}  // namespace vintrel
