#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/base/glib.hpp"
#include "shell/tray/menu.hpp"

namespace shell::tray {

struct MenuItemInner {
    std::string id;
    MenuItemKind kind = MenuItemKind::Normal;
    std::string text;
    bool checked = false;
    bool updating = false;  // set while the program changes the mark, so no menu event is raised
    // GUI thread only; one reference held, whose last handle goes on the GUI thread or at exit.
    glib::Object<GtkWidget> widget;
};

}  // namespace shell::tray
