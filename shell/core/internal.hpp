// Shared between the core's own sources; never included outside shell/core.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/call_life.hpp"

namespace shell {

struct WindowInner {
    std::string label;
    std::weak_ptr<AppInner> app;
    // GUI thread only. Null once destroyed.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    bool minimized = false;
    bool maximized = false;
    int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    // The calls of the page it shows.
    std::vector<std::weak_ptr<CallLife>> calls;
    // The page's time: how long the window has shown a page (from the commit of its load) while that
    // page's process ran, in monotonic microseconds; the loads after a process ended do not count, so a
    // page that is slow to load and then dies is seen dying as quickly as one that loads at once.
    gint64 page_time = 0;
    gint64 page_shown_since = 0;  // 0: no page of a live process is shown now
    // The page times at which the process of the page shown ended lately, oldest first.
    std::deque<gint64> page_ends;
    // Calls of that page whose requests the engine let go of while the page lived on, the latest first
    // to go, until the page asks about them.
    struct LostCall {
        std::string id;
        std::string origin;
        std::string text;
    };
    std::deque<LostCall> lost_calls;
    // While the window says why it stopped reloading a page: that text, shown again should its own process
    // end (a reload would not bring it back), and the page times at which that process ended lately.
    std::string stopped_page;
    std::deque<gint64> stopped_page_ends;
    // A sentence of the program's for that page: how the user brings a page back.
    std::string stopped_page_advice;
};

struct AppInner {
    AppContext context;
    std::string invoke_key;
    std::vector<std::string> argv;  // as the process was started
    std::string executable;         // this program's file at start, if known

    mutable std::mutex state_mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::vector<std::shared_ptr<Component>> components;  // fixed after build
    InvokeHandler invoke_handler;
    std::function<Status(App&)> setup;

    mutable std::mutex windows_mu;
    std::map<std::string, std::shared_ptr<WindowInner>, std::less<>> windows;

    mutable std::mutex listeners_mu;
    std::vector<RunHandler> listeners;
    RunHandler run_handler;

    // GUI thread only.
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content_manager = nullptr;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    std::atomic<bool> restart_requested{false};
    mutable std::mutex restart_mu;
    std::string restart_program;            // what the restart starts in place of `executable`, if set
    std::atomic<bool> exiting{false};       // an exit has begun: later launches are not handed over
    std::atomic<bool> exit_started{false};  // the exit sequence runs (once)
};

// Window internals used by the app and the bridge.
void register_schemes(App app);
Result<Window> create_window_on_gui(App app, WindowOptions options);
void destroy_all_windows(AppInner& app);
std::string page_api_script(const std::string& invoke_key,
                            const std::vector<std::string>& byte_array_commands);
// Ends every call of the page the window shows: the page is going.
void end_page_calls(WindowInner& window, const std::string& message);

}  // namespace shell
