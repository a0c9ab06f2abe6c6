// The shell's built-in components, which the Builder registers before the program's own. Their names are
// the component names of the "core:" permission manifests without that prefix, so that a granted
// "plugin:NAME|cmd" call reaches a component. Apart from the window commands they handle no command yet:
// the bridge answers their calls "Command {} not found".
#pragma once

#include <memory>
#include <vector>

#include "shell/core/app.hpp"

namespace shell::builtin {

// app, event, image, menu, path, resources, tray, webview, then window, in that order.
std::vector<std::shared_ptr<Component>> make_components();

}  // namespace shell::builtin
