// Menu items with ids, for the tray's menu. A MenuItem is a shared handle; its text and check mark may be
// changed from any thread: the change is made on the GUI thread and the caller waits for the outcome,
// which fails cleanly once the loop is gone.
#pragma once

#include <memory>
#include <string>

#include "shell/base/result.hpp"

namespace shell::tray {

struct MenuItemInner;

enum class MenuItemKind { Normal, Check, Separator };

class MenuItem {
public:
    explicit MenuItem(std::shared_ptr<MenuItemInner> inner) : inner_(std::move(inner)) {}
    // Creates the item; on the GUI thread.
    static MenuItem create(std::string id, MenuItemKind kind, std::string text, bool enabled = true,
                           bool checked = false);

    const std::string& id() const;
    MenuItemKind kind() const;
    Status set_text(std::string text) const;
    Status set_checked(bool checked) const;
    Result<std::string> text() const;
    Result<bool> is_checked() const;

    const std::shared_ptr<MenuItemInner>& inner() const { return inner_; }

private:
    std::shared_ptr<MenuItemInner> inner_;
};

}  // namespace shell::tray
