#include "shell/tray/menu.hpp"

#include <gtk/gtk.h>

#include "shell/core/gui.hpp"
#include "shell/tray/menu_internal.hpp"

namespace shell::tray {

MenuItem MenuItem::create(std::string id, MenuItemKind kind, std::string text, bool enabled, bool checked) {
    auto inner = std::make_shared<MenuItemInner>();
    inner->id = std::move(id);
    inner->kind = kind;
    inner->text = std::move(text);
    inner->checked = checked;
    GtkWidget* w = nullptr;
    switch (kind) {
        case MenuItemKind::Normal:
            w = gtk_menu_item_new_with_label(inner->text.c_str());
            break;
        case MenuItemKind::Check:
            w = gtk_check_menu_item_new_with_label(inner->text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
            break;
        case MenuItemKind::Separator:
            w = gtk_separator_menu_item_new();
            break;
    }
    gtk_widget_set_sensitive(w, enabled);
    gtk_widget_show(w);
    inner->widget.reset(GTK_WIDGET(g_object_ref_sink(w)));
    return MenuItem(inner);
}

const std::string& MenuItem::id() const { return inner_->id; }
MenuItemKind MenuItem::kind() const { return inner_->kind; }

Status MenuItem::set_text(std::string text) const {
    auto inner = inner_;
    return gui::ask_status([inner, text = std::move(text)]() -> Status {
        inner->text = text;
        if (inner->widget && inner->kind != MenuItemKind::Separator)
            gtk_menu_item_set_label(GTK_MENU_ITEM(inner->widget.get()), text.c_str());
        return {};
    });
}

Status MenuItem::set_checked(bool checked) const {
    auto inner = inner_;
    return gui::ask_status([inner, checked]() -> Status {
        inner->checked = checked;
        if (inner->widget && inner->kind == MenuItemKind::Check) {
            inner->updating = true;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(inner->widget.get()), checked);
            inner->updating = false;
        }
        return {};
    });
}

Result<std::string> MenuItem::text() const {
    auto inner = inner_;
    return gui::ask<std::string>([inner] { return inner->text; });
}

Result<bool> MenuItem::is_checked() const {
    auto inner = inner_;
    return gui::ask<bool>([inner] { return inner->checked; });
}

}  // namespace shell::tray
