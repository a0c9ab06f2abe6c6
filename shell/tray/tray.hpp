// The tray icon: an image, a tooltip and a menu of items with ids. It is a StatusNotifierItem with a
// com.canonical.dbusmenu menu, registered with any StatusNotifierWatcher on the session bus, and while no
// host shows that item (no watcher, or a watcher that reports no host) an icon in a classic X11 system
// tray where one exists; never both at once, and it moves between them as watchers and hosts come and
// go. With neither the program runs without an icon. Menu choices reach the program as
// RunEvent::Kind::Menu and pointer events on the icon as RunEvent::Kind::TrayIcon, both delivered on the
// GUI thread.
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
// The picture at another size, scaled with gdk-pixbuf's best filter.
Result<Image> scale_image(const Image& image, int width, int height);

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

// Where the icon shows at the moment.
enum class TrayHost {
    None,            // no tray has it (yet)
    StatusNotifier,  // a watcher has taken the item and reports a host
    X11Tray,         // an X11 system tray has docked it
};

class TrayIcon {
public:
    explicit TrayIcon(std::shared_ptr<TrayIconInner> inner) : inner_(std::move(inner)) {}
    const std::string& id() const;
    // GUI thread.
    TrayHost host() const;
    // The session bus name the StatusNotifierItem goes by; empty without a session bus.
    std::string bus_name() const;

private:
    std::shared_ptr<TrayIconInner> inner_;
};

using MenuHandler = std::function<void(App&, const std::string& menu_id)>;
using IconHandler = std::function<void(App&, const RunEvent::TrayIconEvent&)>;

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
    TrayIconBuilder& icon(Image image);
    // The same picture at the sizes a StatusNotifierItem host picks from, so that it draws one made for its
    // size (a HiDPI panel a large one) instead of scaling the one picture. Without them it gets icon().
    TrayIconBuilder& icon_sizes(std::vector<Image> images);
    // Meaningful on desktops that recolour template images; the trays here show the image as it is.
    TrayIconBuilder& icon_as_template(bool on);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& menu(Menu menu);
    // On: a left click opens the menu (in an X11 tray), and the StatusNotifierItem says ItemIsMenu so that
    // its host does the same. Off: a left click is only a pointer event.
    TrayIconBuilder& menu_on_left_click(bool on);
    TrayIconBuilder& on_menu_event(MenuHandler handler);
    TrayIconBuilder& on_tray_icon_event(IconHandler handler);
    // On the GUI thread. The shell keeps the icon until its exit clean-up. Fails when the session bus is
    // there but refuses the item (one tray icon per process); succeeds without an icon when there is no
    // tray at all.
    Result<TrayIcon> build(const App& app);

private:
    std::string id_;
    std::optional<Image> image_;
    std::vector<Image> sizes_;
    bool as_template_ = false;
    std::string tooltip_;
    std::optional<Menu> menu_;
    bool menu_on_left_click_ = true;
    MenuHandler menu_handler_;
    IconHandler icon_handler_;
};

}  // namespace shell::tray
