// The shell's built-in components, which the Builder registers before the program's own. Their names are
// the component names of the "core:" permission manifests without that prefix, so that a granted
// "plugin:NAME|cmd" call reaches a component. Apart from the window commands of core_window.hpp they
// handle no command yet: the bridge answers their calls "Command {} not found".
//
// Header-only for the reason given in core_window.hpp.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/components/core_window.hpp"
#include "shell/core/app.hpp"

namespace shell::components::core {

// A built-in component that offers no command of its own yet. It only answers page calls; the program's
// tray, menus and events are the shell's tray and app code, not this.
class NamedComponent final : public Component {
public:
    explicit NamedComponent(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
};

inline std::vector<std::shared_ptr<Component>> make_core_components() {
    std::vector<std::shared_ptr<Component>> out;
    for (const char* name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview"})
        out.push_back(std::make_shared<NamedComponent>(name));
    out.push_back(std::make_shared<WindowComponent>());
    return out;
}

}  // namespace shell::components::core
