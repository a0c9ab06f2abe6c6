#include "shell/tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include "shell/base/glib.hpp"
#include "shell/core/gui.hpp"
#include "shell/tray/menu_internal.hpp"
#include "shell/tray/status_notifier.hpp"
#include "shell/tray/x11_tray.hpp"

namespace shell::tray {

struct MenuInner {
    std::vector<MenuItem> items;
    glib::Object<GtkWidget> menu;         // GUI thread only
    glib::Object<DbusmenuMenuitem> root;  // the exported menu's root node; GUI thread only
};

// The icon shows in at most one tray: as a StatusNotifierItem while a host shows it, otherwise in a
// classic X11 tray where one exists. The X11 icon exists only while it is to be shown: GTK complains on
// the first dock of a status icon that was made hidden and shown later, and one made visible does not.
struct TrayIconInner {
    std::string id;
    std::optional<Menu> menu;
    glib::Object<DbusmenuServer> menu_server;  // the menu on the bus, for StatusNotifierItem hosts
    std::unique_ptr<StatusNotifierItem> item;
    std::unique_ptr<X11TrayIcon> x11;
    std::function<std::unique_ptr<X11TrayIcon>()> make_x11;  // GUI thread
    bool removed = false;

    void show_in_x11_tray(bool on) {
        if (removed) return;
        if (!on)
            x11.reset();
        else if (!x11 && make_x11)
            x11 = make_x11();
    }
    // On the exit. Off the GUI thread nothing is released, and without the display nothing of GTK is
    // touched: the end of the process, which follows at once, takes the icons away.
    void remove(bool on_gui_thread, bool display_lost) {
        removed = true;
        make_x11 = nullptr;
        if (!on_gui_thread) {
            (void)item.release();
            (void)menu_server.release();
            (void)x11.release();
            return;
        }
        item.reset();
        menu_server.reset();
        if (x11 && display_lost) x11->abandon();
        x11.reset();
    }
};

namespace {

// What a menu item's signal handlers need: the item and the application to deliver the choice to.
struct ItemLink {
    std::shared_ptr<MenuItemInner> item;
    std::weak_ptr<AppInner> app;
};

void on_item_activate(GtkMenuItem* widget, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    auto& item = *link->item;
    if (item.kind == MenuItemKind::Check) {
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
        sync_node(item);
    }
    if (item.updating) return;  // the program set the mark itself; that is no choice of the user's
    auto app = link->app.lock();
    if (!app) return;
    RunEvent ev{RunEvent::Kind::Menu};
    ev.menu_id = item.id;
    App(app).emit(ev);
}

// The image in the StatusNotifierItem's form: ARGB32, each pixel's bytes in network order.
std::vector<std::uint8_t> argb_of(const Image& image) {
    std::vector<std::uint8_t> out(image.rgba.size());
    for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

bool image_is_whole(const Image& image) {
    return image.width > 0 && image.height > 0 &&
           image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

// The object path of the exported menu, beside the item.
constexpr const char* MENU_PATH = "/MenuBar";

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
    glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    glib::Error error;
    bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), error.out());
    // The loader must be closed once, whatever the write gave (a failed write keeps its own error).
    ok = gdk_pixbuf_loader_close(loader.get(), ok ? error.out() : nullptr) && ok;
    if (!ok) return err(error.text("the image cannot be decoded"));
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's own
    if (!pix) return err("the image cannot be decoded");
    glib::Object<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pix) ? GDK_PIXBUF(g_object_ref(pix))
                                                               : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0));
    Image image;
    image.width = gdk_pixbuf_get_width(rgba.get());
    image.height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* px = gdk_pixbuf_read_pixels(rgba.get());
    image.rgba.reserve(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y)
        image.rgba.insert(image.rgba.end(), px + static_cast<ptrdiff_t>(y) * stride,
                          px + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(image.width) * 4);
    return image;
}

Result<Image> scale_image(const Image& image, int width, int height) {
    if (!image_is_whole(image) || width <= 0 || height <= 0) return err("the image cannot be scaled");
    glib::Bytes bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    glib::Object<GdkPixbuf> source(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             image.width, image.height, image.width * 4));
    glib::Object<GdkPixbuf> scaled(
        source ? gdk_pixbuf_scale_simple(source.get(), width, height, GDK_INTERP_HYPER) : nullptr);
    if (!scaled) return err("the image cannot be scaled");
    Image out;
    out.width = width;
    out.height = height;
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guint8* px = gdk_pixbuf_read_pixels(scaled.get());
    out.rgba.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        out.rgba.insert(out.rgba.end(), px + static_cast<ptrdiff_t>(y) * stride,
                        px + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(width) * 4);
    return out;
}

Result<Menu> Menu::create(std::vector<MenuItem> entries) {
    if (!gui::is_gui_thread()) return err("menus are made on the GUI thread");
    auto inner = std::make_shared<MenuInner>();
    GtkWidget* menu = gtk_menu_new();
    inner->menu.reset(GTK_WIDGET(g_object_ref_sink(menu)));
    inner->root.reset(dbusmenu_menuitem_new());
    for (auto& entry : entries) {
        GtkWidget* w = entry.inner()->widget.get();
        DbusmenuMenuitem* node = entry.inner()->node.get();
        if (!w || !node) return err("menu item " + entry.id() + " has no widget");
        if (gtk_widget_get_parent(w) || dbusmenu_menuitem_get_parent(node))
            return err("menu item " + entry.id() + " already belongs to a menu");
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        dbusmenu_menuitem_child_append(inner->root.get(), node);
    }
    inner->items = std::move(entries);
    gtk_widget_show_all(menu);
    return Menu(inner);
}

const std::vector<MenuItem>& Menu::items() const { return inner_->items; }

const std::string& TrayIcon::id() const { return inner_->id; }

TrayHost TrayIcon::host() const {
    if (inner_->item && inner_->item->hosted()) return TrayHost::StatusNotifier;
    if (inner_->x11 && inner_->x11->embedded()) return TrayHost::X11Tray;
    return TrayHost::None;
}

std::string TrayIcon::bus_name() const { return inner_->item ? inner_->item->bus_name() : std::string(); }

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
    image_ = std::move(image);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::icon_sizes(std::vector<Image> images) {
    sizes_ = std::move(images);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::icon_as_template(bool on) {
    as_template_ = on;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(Menu menu) {
    menu_ = std::move(menu);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::menu_on_left_click(bool on) {
    menu_on_left_click_ = on;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(IconHandler handler) {
    icon_handler_ = std::move(handler);
    return *this;
}

Result<TrayIcon> TrayIconBuilder::build(const App& app) {
    if (!gui::is_gui_thread()) return err("tray icons are made on the GUI thread");
    auto tray = std::make_shared<TrayIconInner>();
    tray->id = id_;
    tray->menu = menu_;

    // A picture that cannot be turned into the tray's form leaves the icon without one.
    glib::Object<GdkPixbuf> pixbuf;
    if (image_ && image_is_whole(*image_)) {
        glib::Bytes bytes(g_bytes_new(image_->rgba.data(), image_->rgba.size()));
        pixbuf.reset(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image_->width,
                                               image_->height, image_->width * 4));
    }

    // Pointer events go to the application as the shell's tray events, on the GUI thread.
    std::weak_ptr<AppInner> weak_app = app.inner();
    auto pointer = [weak_app, id = id_](const RunEvent::TrayIconEvent& event) {
        auto a = weak_app.lock();
        if (!a) return;
        RunEvent ev{RunEvent::Kind::TrayIcon};
        ev.tray_id = id;
        ev.tray_event = event;
        App(a).emit(ev);
    };
    std::weak_ptr<TrayIconInner> weak_tray = tray;

    const auto& config = app.context().config;
    {
        glib::Object<GdkPixbuf> image(pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf.get())) : nullptr);
        GtkMenu* gtk_menu = menu_ ? GTK_MENU(menu_->inner()->menu.get()) : nullptr;
        std::string tooltip = tooltip_, name = config.identifier;
        const bool on_left = menu_on_left_click_;
        auto shared_image = std::make_shared<glib::Object<GdkPixbuf>>(std::move(image));
        tray->make_x11 = [shared_image, tooltip, name, gtk_menu, on_left, pointer] {
            return X11TrayIcon::create(shared_image->get(), tooltip, name, gtk_menu, on_left, {pointer});
        };
    }

    // Without a session bus there is no StatusNotifierItem host to find; the X11 tray is all there is.
    glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) {
        // The menu goes over com.canonical.dbusmenu through libdbusmenu-glib, the library made for
        // exporting one; it keeps the layout, its revisions and the item events of the protocol.
        if (menu_) {
            tray->menu_server.reset(dbusmenu_server_new(MENU_PATH));
            dbusmenu_server_set_root(tray->menu_server.get(), menu_->inner()->root.get());
        }
        StatusNotifierSpec spec;
        spec.id = config.identifier.empty() ? id_ : config.identifier;
        spec.title = config.product_name;
        spec.tooltip = tooltip_;
        for (const Image& image : sizes_)
            if (image_is_whole(image)) spec.pixmaps.push_back({argb_of(image), image.width, image.height});
        if (spec.pixmaps.empty() && pixbuf)
            spec.pixmaps.push_back({argb_of(*image_), image_->width, image_->height});
        spec.menu_path = menu_ ? MENU_PATH : "/NO_DBUSMENU";
        spec.item_is_menu = menu_on_left_click_;
        StatusNotifierHandlers handlers;
        handlers.pointer = pointer;
        handlers.context_menu = [weak_tray] {
            auto t = weak_tray.lock();
            if (t && t->menu) pop_up_at_pointer(GTK_MENU(t->menu->inner()->menu.get()));
        };
        handlers.hosted = [weak_tray](bool on) {
            if (auto t = weak_tray.lock()) t->show_in_x11_tray(!on);
        };
        auto item = StatusNotifierItem::start(bus.get(), std::move(spec), std::move(handlers));
        if (!item.ok()) return std::move(item).take_error();
        tray->item = std::move(*item);
    } else {
        tray->show_in_x11_tray(true);
    }

    if (menu_) {
        for (const auto& item : menu_->items()) {
            if (item.kind() == MenuItemKind::Separator) continue;
            auto* link = new ItemLink{item.inner(), app.inner()};
            g_signal_connect_data(
                item.inner()->widget.get(), "activate", G_CALLBACK(on_item_activate), link,
                [](gpointer p, GClosure*) { delete static_cast<ItemLink*>(p); }, GConnectFlags(0));
        }
    }

    // The listener keeps the icon alive until the exit clean-up, where it goes from the desktop's tray.
    std::string id = id_;
    MenuHandler on_menu = menu_handler_;
    IconHandler on_icon = icon_handler_;
    app.listen([tray, id, on_menu, on_icon](App& a, const RunEvent& ev) {
        switch (ev.kind) {
            case RunEvent::Kind::Menu:
                if (on_menu && tray->menu) {
                    for (const auto& item : tray->menu->items())
                        if (item.id() == ev.menu_id) {
                            on_menu(a, ev.menu_id);
                            break;
                        }
                }
                break;
            case RunEvent::Kind::TrayIcon:
                if (on_icon && ev.tray_id == id) on_icon(a, ev.tray_event);
                break;
            case RunEvent::Kind::Exit:
                tray->remove(gui::is_gui_thread(), ev.display_lost);
                break;
            default:
                break;
        }
    });
    return TrayIcon(tray);
}

}  // namespace shell::tray
