// The tray's "update" and "autostart" items, kept in managed state so that the update check and the
// start-at-login toggle can find them by type.
#pragma once

#include "shell/tray/menu.hpp"

namespace vintrel {

struct TrayUpdateItem {
    shell::tray::MenuItem item;
};

struct TrayAutostartItem {
    shell::tray::MenuItem item;
};

}  // namespace vintrel
