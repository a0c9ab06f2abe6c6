// Shared between the core's own sources; never included outside shell/core.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core/app.hpp"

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

}  // namespace shell
