#include "shell/core/builtin_components.hpp"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace shell::builtin {
namespace {

// A built-in component that offers no command of its own yet. It only answers page calls; the program's
// tray, menus and events are the shell's tray and app code, not this.
class NamedComponent final : public Component {
public:
    explicit NamedComponent(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

// Answers the window commands that a title bar and a drag region drawn by the page need; every other
// command of the component is answered "Command {} not found" by the bridge.
class WindowComponent final : public Component {
public:
    std::string name() const override { return "window"; }

    // Acts on the window that made the call. A window label sent in the payload is not looked at: a page
    // may move, close or minimize its own window only, never another one.
    bool handle(App& app, const std::string& command, CommandCall& call) override {
        using Action = Status (Window::*)() const;
        static const std::map<std::string_view, Action> actions{
            {"close", &Window::close},
            {"internal_toggle_maximize", &Window::toggle_maximize},
            {"minimize", &Window::minimize},
            {"start_dragging", &Window::start_dragging},
            {"toggle_maximize", &Window::toggle_maximize},
        };
        auto it = actions.find(command);
        if (it == actions.end()) return false;
        auto window = app.get_window(call.window_label);
        if (!window) {
            call.responder->reject("window not found");
            return true;
        }
        Status done = ((*window).*(it->second))();
        if (done.ok())
            call.responder->resolve(nullptr);
        else
            call.responder->reject(done.error());
        return true;
    }
};

}  // namespace

std::vector<std::shared_ptr<Component>> make_components() {
    std::vector<std::shared_ptr<Component>> out;
    for (const char* name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview"})
        out.push_back(std::make_shared<NamedComponent>(name));
    out.push_back(std::make_shared<WindowComponent>());
    return out;
}

}  // namespace shell::builtin
