#pragma once

#include <gtk/gtk.h>

#include <string>

#include "shell/tray/menu.hpp"

namespace shell::tray {

struct MenuItemInner {
    std::string id;
    MenuItemKind kind = MenuItemKind::Normal;
    std::string text;
    bool checked = false;
    bool updating = false;        // set while the program changes the mark, so no menu event is raised
    GtkWidget* widget = nullptr;  // GUI thread only; one reference held
    ~MenuItemInner() {
        if (widget) g_object_unref(widget);  // the last handle goes on the GUI thread or at exit
    }
};

}  // namespace shell::tray
