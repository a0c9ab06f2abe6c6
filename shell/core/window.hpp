// Windows with one web view each, found by label. A Window is a cheap, cloneable handle; every call may
// be made from any thread: requests are carried out at once on the GUI thread and queued otherwise,
// queries wait for the GUI thread's answer. All fail with an error once the window or the loop is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/base/result.hpp"

namespace shell {

struct WindowInner;

// What the page of a new window is: an asset of the program's own origin, or an external URL.
struct WebviewUrl {
    enum class Kind { App, External } kind = Kind::App;
    std::string value;  // asset path ("index.html") or absolute URL
    static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct WindowOptions {
    std::string label;
    WebviewUrl url;
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    // A sentence added to the page the window shows in place of a page whose process keeps ending: how
    // the user brings a page back.
    std::string stopped_page_advice;
};

struct WindowEvent {
    // PageLoaded: the web view finished loading a page, the one it reloads after its process ended too.
    enum class Kind { CloseRequested, Focused, Unfocused, Resized, Moved, Destroyed, PageLoaded };
    Kind kind;
    int x = 0, y = 0;           // Moved
    int width = 0, height = 0;  // Resized
    // CloseRequested only: a handler that calls this keeps the window open.
    std::function<void()> prevent_close;
};

class Window {
public:
    explicit Window(std::shared_ptr<WindowInner> inner) : inner_(std::move(inner)) {}

    const std::string& label() const;

    Status show() const;
    Status hide() const;
    Status minimize() const;
    Status unminimize() const;
    Status set_focus() const;
    Status toggle_maximize() const;
    Status start_dragging() const;
    // Asks the window to close, as the user would: handlers see CloseRequested and may prevent it.
    Status close() const;
    // Destroys the window at once, without CloseRequested.
    Status destroy() const;

    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;

    // Runs script in the page without waiting for its result.
    Status eval(std::string script) const;
    Status navigate(std::string url) const;
    // The address the web view shows now.
    Result<std::string> url() const;

    // Adds a handler for this window's events; it runs on the GUI thread.
    Status on_event(std::function<void(const WindowEvent&)> handler) const;

    const std::shared_ptr<WindowInner>& inner() const { return inner_; }

private:
    std::shared_ptr<WindowInner> inner_;
};

}  // namespace shell
