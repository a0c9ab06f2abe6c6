#include "shell/core/testing/gui.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "shell/base/glib.hpp"
#include "shell/core/internal.hpp"

namespace shell::testing {

bool pump_until(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // One iteration at a time: a page that animates keeps the loop busy for good, and draining it
        // before looking at the clock again would never end.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void pump_for(double seconds) {
    pump_until([] { return false; }, seconds);
}

Result<nlohmann::json> eval_json(const Window& window, const std::string& script, double seconds) {
    auto& w = *window.inner();
    if (!w.webview) return err("the window is gone");
    struct Outcome {
        bool done = false;
        bool abandoned = false;  // the wait ended first: the late callback frees the outcome
        std::optional<std::string> json;
        std::string error;
    };
    // Kept alive until the callback has run, even when the script outlives the wait.
    auto* pending = new Outcome();
    Outcome& outcome = *pending;
    const std::string body =
        "return JSON.stringify((() => {" +
        (script.find("return") != std::string::npos ? script : "return (" + script + ");") + "})());";
    webkit_web_view_call_async_javascript_function(
        w.webview, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            std::unique_ptr<Outcome> late(o->abandoned ? o : nullptr);
            glib::Error error;
            glib::Object<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, error.out()));
            if (!value) {
                o->error = error.text("script failed");
            } else if (jsc_value_is_string(value.get())) {
                o->json = glib::Chars(jsc_value_to_string(value.get())).get();
            } else {
                o->json = "null";
            }
            o->done = true;
        },
        pending);
    if (!pump_until([&] { return outcome.done; }, seconds)) {
        pending->abandoned = true;
        return err("the script did not finish");
    }
    std::unique_ptr<Outcome> owned(pending);
    if (!outcome.json) return err(outcome.error);
    auto parsed = nlohmann::json::parse(*outcome.json, nullptr, false);
    if (parsed.is_discarded()) return err("the script's result is not JSON");
    return parsed;
}

}  // namespace shell::testing
