// The tray icon: an image, a tooltip and a menu of items with ids, shown through the desktop's
// StatusNotifierItem host. The indicator library is loaded at run time, so a desktop without it still runs
// the program, only without a tray. Menu choices reach the program as RunEvent::Kind::Menu and pointer
// events on the icon as RunEvent::Kind::TrayIcon, both delivered on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"
#include "shell/tray/menu.hpp"

namespace shell::tray {

// Decoded pixels, 8 bits per channel, RGBA, rows without padding.
struct Image {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// Decodes an encoded picture (PNG and the other formats gdk-pixbuf reads).
Result<Image> decode_image(std::span<const std::uint8_t> bytes);

struct MenuInner;

// An ordered menu of items. Made on the GUI thread; an item belongs to one menu.
class Menu {
public:
    static Result<Menu> create(std::vector<MenuItem> entries);
    const std::vector<MenuItem>& items() const;
    const std::shared_ptr<MenuInner>& inner() const { return inner_; }

private:
    explicit Menu(std::shared_ptr<MenuInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<MenuInner> inner_;
};

struct TrayIconInner;

class TrayIcon {
public:
    explicit TrayIcon(std::shared_ptr<TrayIconInner> inner) : inner_(std::move(inner)) {}
    const std::string& id() const;
    // Whether an indicator exists for it (false where no indicator library could be loaded).
    bool has_indicator() const;

private:
    std::shared_ptr<TrayIconInner> inner_;
};

using MenuHandler = std::function<void(App&, const std::string& menu_id)>;
using IconHandler = std::function<void(App&, const RunEvent::TrayIconEvent&)>;

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
    TrayIconBuilder& icon(Image image);
    // Meaningful on desktops that recolour template images; the StatusNotifierItem tray shows the image as
    // it is.
    TrayIconBuilder& icon_as_template(bool on);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& menu(Menu menu);
    // The StatusNotifierItem host opens the menu on its own terms; kept for the builder's shape.
    TrayIconBuilder& menu_on_left_click(bool on);
    TrayIconBuilder& on_menu_event(MenuHandler handler);
    TrayIconBuilder& on_tray_icon_event(IconHandler handler);
    // On the GUI thread. The shell keeps the icon until its exit clean-up. Fails when the indicator library
    // is there but cannot make the icon; succeeds without an indicator when no library exists.
    Result<TrayIcon> build(const App& app);

private:
    std::string id_;
    std::optional<Image> image_;
    bool as_template_ = false;
    std::string tooltip_;
    std::optional<Menu> menu_;
    bool menu_on_left_click_ = true;
    MenuHandler menu_handler_;
    IconHandler icon_handler_;
};

// Where the indicator library is looked for, first found wins. Tests point it at a missing name.
void set_indicator_libraries(std::vector<std::string> sonames);

}  // namespace shell::tray
