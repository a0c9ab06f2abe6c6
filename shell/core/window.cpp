#include <glib.h>

#include <cstdio>
#include <cstring>

#include "shell/base/glib.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/core/upload.hpp"

namespace shell {
namespace {

constexpr const char* WINDOW_GONE = "the window is gone";

// Runs fn on the GUI thread with the live widgets; fails when the window or the loop is gone.
Status with_window(const std::shared_ptr<WindowInner>& inner, std::function<void(WindowInner&)> fn) {
    return gui::ask_status([inner, fn = std::move(fn)]() -> Status {
        if (!inner->window) return err(WINDOW_GONE);
        fn(*inner);
        return {};
    });
}

template <class T>
Result<T> query_window(const std::shared_ptr<WindowInner>& inner, std::function<T(WindowInner&)> fn) {
    auto r = gui::ask<Result<T>>([inner, fn = std::move(fn)]() -> Result<T> {
        if (!inner->window) return err(WINDOW_GONE);
        return fn(*inner);
    });
    if (!r.ok()) return std::move(r).take_error();
    return std::move(r).value();
}

void fire(WindowInner& w, const WindowEvent& event) {
    // Handlers may add handlers; iterate over a copy.
    auto handlers = w.handlers;
    for (auto& h : handlers) h(event);
    if (auto app = w.app.lock()) {
        RunEvent ev{RunEvent::Kind::Window};
        ev.label = w.label;
        ev.window_event = &event;
        App(app).emit(ev);
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    bool prevented = false;
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    ev.prevent_close = [&prevented] { prevented = true; };
    fire(*w, ev);
    return prevented ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    fire(*static_cast<WindowInner*>(data), WindowEvent{WindowEvent::Kind::Focused});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    fire(*static_cast<WindowInner*>(data), WindowEvent{WindowEvent::Kind::Unfocused});
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    if (e->width != w->last_w || e->height != w->last_h) {
        w->last_w = e->width;
        w->last_h = e->height;
        WindowEvent ev{WindowEvent::Kind::Resized};
        ev.width = e->width;
        ev.height = e->height;
        fire(*w, ev);
    }
    if (e->x != w->last_x || e->y != w->last_y) {
        w->last_x = e->x;
        w->last_y = e->y;
        WindowEvent ev{WindowEvent::Kind::Moved};
        ev.x = e->x;
        ev.y = e->y;
        fire(*w, ev);
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    bool minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (minimized != w->minimized) {
        w->minimized = minimized;
        // Minimizing and restoring change what the user sees like a resize does; report it as one.
        WindowEvent ev{WindowEvent::Kind::Resized};
        gtk_window_get_size(GTK_WINDOW(widget), &ev.width, &ev.height);
        fire(*w, ev);
    }
    return FALSE;
}

constexpr const char* PAGE_GONE_TEXT = "the page that made the call has gone";
// The address of the page that says why a page is no longer reloaded: none of its own.
constexpr const char* STOPPED_PAGE_URI = "about:blank";
constexpr const char* PROCESS_ENDED_TEXT = "the page's process ended";

// A page that navigates or reloads can no longer finish what it was sending, nor take an answer: the
// engine stops its requests as the navigation starts, also one that never commits (a 204).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    if (event == WEBKIT_LOAD_FINISHED) fire(*w, WindowEvent{WindowEvent::Kind::PageLoaded});
    if (event == WEBKIT_LOAD_COMMITTED && w->page_shown_since == 0)
        w->page_shown_since = g_get_monotonic_time();
    if (event != WEBKIT_LOAD_STARTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || std::strcmp(uri, STOPPED_PAGE_URI) != 0) w->stopped_page.clear();
    drop_uploads_of(w->label);
    end_page_calls(*w, PAGE_GONE_TEXT);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    drop_uploads_of(w->label);
    end_page_calls(*w, PAGE_GONE_TEXT);
    w->window = nullptr;
    w->webview = nullptr;
    fire(*w, WindowEvent{WindowEvent::Kind::Destroyed});
    w->handlers.clear();  // they may hold handles of this window
    if (auto app = w->app.lock()) {
        std::lock_guard lock(app->windows_mu);
        auto it = app->windows.find(w->label);
        if (it != app->windows.end() && it->second.get() == w) app->windows.erase(it);
    }
}

// A page whose process ends this many times within this much of the page's time (see WindowInner) is not
// reloaded again by itself; nor is the page that says so shown again after as many ends of its own.
constexpr gint64 ENDS_WINDOW_US = 60 * G_USEC_PER_SEC;
constexpr std::size_t MAX_ENDS = 3;

// Records an end at page time `at`; whether `ends` now holds too many within the window.
bool ends_too_often(std::deque<gint64>& ends, gint64 at) {
    ends.push_back(at);
    while (at - ends.front() >= ENDS_WINDOW_US) ends.pop_front();
    return ends.size() >= MAX_ENDS;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it used more memory than allowed";
        default:
            return "it was ended";
    }
}

// The page in place of one whose process keeps ending: a static text, so it needs nothing of what
// failed. It has no address of its own, so whatever shows the window's own page again (a navigation
// there) is not taken for that page.
std::string given_up_page(const std::string& uri, const char* why, const std::string& advice) {
    glib::Chars shown(g_markup_escape_text(uri.c_str(), -1));
    glib::Chars advice_shown(g_markup_escape_text(advice.c_str(), -1));
    return std::string(
               "<!doctype html><meta charset=\"utf-8\"><title>Page stopped</title>"
               "<body style=\"font-family:sans-serif;margin:3em\"><h1>This page stopped</h1>"
               "<p>The process that showed <code>") +
           shown.get() + "</code> ended " + std::to_string(MAX_ENDS) +
           " times in a row right after the page was loaded (last: " + why +
           "), so it is not loaded again by itself.</p>" +
           (advice.empty() ? std::string() : std::string("<p>") + advice_shown.get() + "</p>") + "</body>";
}

// The engine's page process ended (a crash, a kill, the memory limit): the window would stay blank for
// good, with its calls unanswered. Its calls end, and the page it showed is loaded again in a new
// process, unless that process too keeps ending, or the program is ending.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WindowInner*>(data);
    drop_uploads_of(w->label);
    end_page_calls(*w, PROCESS_ENDED_TEXT);
    const gint64 now = g_get_monotonic_time();
    if (w->page_shown_since != 0) w->page_time += now - w->page_shown_since;
    w->page_shown_since = 0;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ended on purpose by its owner
    const char* uri_now = webkit_web_view_get_uri(view);
    const std::string uri = uri_now ? uri_now : "";
    const char* why = termination_text(reason);
    if (auto app = w->app.lock(); app && app->exiting) {
        std::fprintf(stderr,
                     "the page process of window `%s` ended (%s) while the program ends: not reloaded\n",
                     w->label.c_str(), why);
        return;
    }
    if (!w->stopped_page.empty() && uri == STOPPED_PAGE_URI) {
        if (ends_too_often(w->stopped_page_ends, w->page_time)) {
            std::fprintf(stderr,
                         "the page process of window `%s` ended (%s) again while it said why a page stopped: "
                         "not shown again\n",
                         w->label.c_str(), why);
            w->stopped_page.clear();
            w->stopped_page_ends.clear();
            return;
        }
        std::fprintf(stderr, "the page process of window `%s` ended (%s): saying again why it stopped\n",
                     w->label.c_str(), why);
        webkit_web_view_load_alternate_html(view, w->stopped_page.c_str(), STOPPED_PAGE_URI, nullptr);
        return;
    }
    if (ends_too_often(w->page_ends, w->page_time)) {
        std::fprintf(stderr,
                     "the page process of window `%s` ended (%s) again right after %s was reloaded: "
                     "not reloaded again\n",
                     w->label.c_str(), why, uri.c_str());
        // A page shown again later (a navigation there) has its own three tries.
        w->page_ends.clear();
        w->stopped_page = given_up_page(uri, why, w->stopped_page_advice);
        w->stopped_page_ends.clear();
        webkit_web_view_load_alternate_html(view, w->stopped_page.c_str(), STOPPED_PAGE_URI, nullptr);
        return;
    }
    std::fprintf(stderr, "the page process of window `%s` ended (%s): reloading %s\n", w->label.c_str(), why,
                 uri.c_str());
    webkit_web_view_reload(view);
}

}  // namespace

Result<Window> create_window_on_gui(App app, WindowOptions options) {
    auto& ai = *app.inner();
    std::string uri;
    if (options.url.kind == WebviewUrl::Kind::App) {
        std::string path = options.url.value;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        uri = "app://localhost/" + path;
    } else {
        glib::Error error;
        if (!g_uri_is_valid(options.url.value.c_str(), G_URI_FLAGS_NONE, error.out())) {
            return err("invalid URL " + options.url.value + ": " + error.text("invalid URL"));
        }
        uri = options.url.value;
    }
    auto inner = std::make_shared<WindowInner>();
    inner->label = options.label;
    inner->app = app.inner();
    inner->stopped_page_advice = options.stopped_page_advice;
    {
        std::lock_guard lock(ai.windows_mu);
        if (ai.windows.count(options.label))
            return err("a window with label `" + options.label + "` already exists");
        ai.windows.emplace(options.label, inner);
    }

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(win), options.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), options.decorations);
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ai.web_context,
                                                 "user-content-manager", ai.content_manager, nullptr));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(webview));
    gtk_widget_show(GTK_WIDGET(webview));
    inner->window = win;
    inner->webview = webview;

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), inner.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), inner.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), inner.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), inner.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), inner.get());
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), inner.get());
    g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), inner.get());
    // The inner record outlives the widget: the map or a handle keeps it; the signal data stays valid
    // until destroy, where the widget pointers are cleared.
    auto* keep = new std::shared_ptr<WindowInner>(inner);
    g_signal_connect_data(
        win, "destroy", G_CALLBACK(on_destroy), inner.get(), [](gpointer, GClosure*) {}, GConnectFlags(0));
    g_object_set_data_full(G_OBJECT(win), "shell-window-inner", keep,
                           [](gpointer p) { delete static_cast<std::shared_ptr<WindowInner>*>(p); });

    webkit_web_view_load_uri(webview, uri.c_str());
    Window handle(inner);
    for (auto& c : ai.components) c->on_window_created(app, handle);
    if (options.visible) gtk_widget_show(win);
    return handle;
}

void destroy_all_windows(AppInner& app) {
    std::vector<std::shared_ptr<WindowInner>> all;
    {
        std::lock_guard lock(app.windows_mu);
        for (auto& [_, w] : app.windows) all.push_back(w);
    }
    for (auto& w : all)
        if (w->window) gtk_widget_destroy(w->window);
}

const std::string& Window::label() const { return inner_->label; }

Status Window::show() const {
    return with_window(inner_, [](WindowInner& w) { gtk_widget_show(w.window); });
}
Status Window::hide() const {
    return with_window(inner_, [](WindowInner& w) { gtk_widget_hide(w.window); });
}
Status Window::minimize() const {
    return with_window(inner_, [](WindowInner& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
Status Window::unminimize() const {
    return with_window(inner_, [](WindowInner& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
Status Window::set_focus() const {
    return with_window(inner_, [](WindowInner& w) {
        gtk_window_present_with_time(GTK_WINDOW(w.window), gtk_get_current_event_time());
        gtk_widget_grab_focus(GTK_WIDGET(w.webview));
    });
}
Status Window::toggle_maximize() const {
    return with_window(inner_, [](WindowInner& w) {
        if (w.maximized)
            gtk_window_unmaximize(GTK_WINDOW(w.window));
        else
            gtk_window_maximize(GTK_WINDOW(w.window));
    });
}
Status Window::start_dragging() const {
    return with_window(inner_, [](WindowInner& w) {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
    });
}
Status Window::close() const {
    return with_window(inner_, [](WindowInner& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}
Status Window::destroy() const {
    return with_window(inner_, [](WindowInner& w) { gtk_widget_destroy(w.window); });
}

Result<bool> Window::is_visible() const {
    return query_window<bool>(inner_, [](WindowInner& w) { return bool(gtk_widget_get_visible(w.window)); });
}
Result<bool> Window::is_minimized() const {
    return query_window<bool>(inner_, [](WindowInner& w) { return w.minimized; });
}
Result<bool> Window::is_maximized() const {
    return query_window<bool>(inner_, [](WindowInner& w) { return w.maximized; });
}

Status Window::eval(std::string script) const {
    return with_window(inner_, [script = std::move(script)](WindowInner& w) {
        webkit_web_view_evaluate_javascript(w.webview, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}
Status Window::navigate(std::string url) const {
    return with_window(
        inner_, [url = std::move(url)](WindowInner& w) { webkit_web_view_load_uri(w.webview, url.c_str()); });
}
Result<std::string> Window::url() const {
    return query_window<std::string>(inner_, [](WindowInner& w) {
        const char* uri = webkit_web_view_get_uri(w.webview);
        return std::string(uri ? uri : "");
    });
}

Status Window::on_event(std::function<void(const WindowEvent&)> handler) const {
    auto inner = inner_;
    return gui::dispatch([inner, handler = std::move(handler)]() mutable {
        if (inner->window) inner->handlers.push_back(std::move(handler));
    });
}

}  // namespace shell
