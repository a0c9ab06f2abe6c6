#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>

#include <string>

#include "shell/base/glib.hpp"
#include "shell/tray/menu.hpp"

namespace shell::tray {

// One item in its two forms: the GTK widget, which pops up in an X11 tray and on a host's ContextMenu, and
// the com.canonical.dbusmenu node that a StatusNotifierItem host reads. A choice in either form ends as the
// widget's "activate", so the program sees one kind of event.
struct MenuItemInner {
    std::string id;
    MenuItemKind kind = MenuItemKind::Normal;
    std::string text;
    bool checked = false;
    bool updating = false;  // set while the program changes the mark, so no menu event is raised
    // GUI thread only; one reference each, whose last handle goes on the GUI thread or at exit.
    glib::Object<GtkWidget> widget;
    glib::Object<DbusmenuMenuitem> node;
};

// Copies the text and the mark into the exported node; GUI thread.
void sync_node(MenuItemInner& item);

}  // namespace shell::tray
