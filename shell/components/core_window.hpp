// The shell's built-in window component ("plugin:window|cmd"). It answers the window commands that a
// title bar and a drag region drawn by the page need; every other command of the component is answered
// "Command {} not found" by the bridge.
//
// Header-only because the shell core registers it itself while shell_components links the core: defining
// it here keeps the core free of a link dependency on the component library.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"

namespace shell::components::core {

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

}  // namespace shell::components::core
