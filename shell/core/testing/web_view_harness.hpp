// A bare WebKit web view in a GTK window for tests that need a real page: load HTML, evaluate script,
// read the answer. Drives the GTK main loop of the calling thread until each step finishes. Needs a
// display (the test runner's Xvfb).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/base/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::testing {

class WebViewHarness {
public:
    struct Options {
        std::string user_agent;   // empty: WebKit's own
        std::string user_script;  // run at document start in the top frame, before the page's scripts
    };

    WebViewHarness() : WebViewHarness(Options{}) {}
    explicit WebViewHarness(const Options& options);
    ~WebViewHarness();
    WebViewHarness(const WebViewHarness&) = delete;
    WebViewHarness& operator=(const WebViewHarness&) = delete;

    // Loads `html` as if it came from `base_uri` and waits until the load finished.
    shell::Status load_html(const std::string& html, const std::string& base_uri);

    // Evaluates `script` in the page and answers its value converted to text.
    shell::Result<std::string> eval(const std::string& script);

    // Evaluates the expression `expr` and answers its value as JSON (through JSON.stringify).
    shell::Result<nlohmann::json> eval_json(const std::string& expr);

    WebKitWebView* view() const { return view_; }

private:
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace shell::testing
