/*
 * Puts a WebKit view in a shown GTK window and drives the calling thread's main loop until each
 * asynchronous step reports back. Each step hands a callback a pointer to state on its own stack,
 * starts the work, then pumps until the callback sets the done flag or the time limit passes. The
 * load signal handlers are disconnected before that state leaves scope. eval_json wraps the
 * expression in JSON.stringify and parses the text that eval returns.
 */
#include "shell/core/testing/web_view_harness.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/base/glib.hpp"
#include "shell/core/testing/gui.hpp"

namespace shell::testing {
namespace {

void ensure_gtk() {
    // The static runs gtk_init_check once per process, so later harnesses reuse its result;
    // without a display every construction stops in g_error.
    static const bool ok = gtk_init_check(nullptr, nullptr);
    if (!ok) g_error("cannot open a display for GTK");
}

struct LoadState {
    bool finished = false;
    std::optional<std::string> error;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadState*>(data)->finished = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    // Only the last failure is kept; load_html reports it after the finished event, not here.
    static_cast<LoadState*>(data)->error = std::string(uri) + ": " + glib::error_text(error, "load failed");
    return FALSE;  // WEBKIT_LOAD_FINISHED still follows
}

struct EvalState {
    bool done = false;
    std::optional<std::string> value;
    std::string error;
};

// A null value means the script threw or could not run. A value whose text conversion yields null
// is stored as empty text, so it still counts as success.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<EvalState*>(data);
    glib::Error error;
    glib::Object<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (value) {
        glib::Chars text(jsc_value_to_string(value.get()));
        state->value = text ? text.get() : "";
    } else {
        state->error = error.text("evaluation failed");
    }
    state->done = true;
}

}  // namespace

WebViewHarness::WebViewHarness(const Options& options) {
    ensure_gtk();
    // The view takes its own reference to the content manager.
    glib::Object<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!options.user_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(options.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    // The content manager has to exist first, because the user script is injected through it.
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content.get()));
    if (!options.user_agent.empty()) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), options.user_agent.c_str());
    }
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 700);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
}

WebViewHarness::~WebViewHarness() {
    // Destroying the window also destroys the view inside it, so view_ is not used after this.
    gtk_widget_destroy(window_);
    // Let the view's tear-down run before the next test builds another.
    pump_until([] { return !g_main_context_pending(nullptr); }, 5);
}

shell::Status WebViewHarness::load_html(const std::string& html, const std::string& base_uri) {
    LoadState state;
    // Both handlers point at `state` on this stack, so they are disconnected on the timeout path
    // as well as on success.
    const gulong changed = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &state);
    const gulong failed = g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), &state);
    webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
    const bool finished = pump_until([&] { return state.finished; }, 30);
    g_signal_handler_disconnect(view_, changed);
    g_signal_handler_disconnect(view_, failed);
    if (!finished) return shell::err("the page did not finish loading");
    if (state.error) return shell::err("the page failed to load: " + *state.error);
    return {};
}

shell::Result<std::string> WebViewHarness::eval(const std::string& script) {
    EvalState state;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, &state);
    // The callback writes into `state`, so wait for it even past the limit rather than leave it dangling.
    if (!pump_until([&] { return state.done; }, 30)) {
        // The call fails whether or not this second wait ends.
        pump_until([&] { return state.done; }, 3600);
        return shell::err("the script did not finish");
    }
    if (!state.value) return shell::err(state.error);
    return *state.value;
}

shell::Result<nlohmann::json> WebViewHarness::eval_json(const std::string& expr) {
    // For example, "1+1" gives the text "2", which parses to 2. An expression that is undefined
    // stringifies to undefined, whose text is "undefined", and that fails with "not JSON:
    // undefined".
    auto text = eval("JSON.stringify(" + expr + ")");
    // An error from eval, such as a throw or a timeout, is passed on unchanged.
    if (!text) return std::move(text).take_error();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return shell::err("not JSON: " + *text);
    return parsed;
}

}  // namespace shell::testing
