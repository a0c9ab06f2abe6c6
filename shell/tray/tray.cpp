#include "shell/tray/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "shell/base/glib.hpp"
#include "shell/base/os_error.hpp"
#include "shell/core/gui.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/paths/paths.hpp"
#include "shell/tray/menu_internal.hpp"

namespace shell::tray {

struct MenuInner {
    std::vector<MenuItem> items;
    glib::Object<GtkWidget> menu;  // GUI thread only
};

struct TrayIconInner {
    std::string id;
    std::optional<Menu> menu;
    glib::Object<GObject> indicator;  // the library's AppIndicator; GUI thread only
    std::string icon_dir;             // private folder holding the icon file the host reads
    void remove() {
        indicator.reset();
        if (!icon_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_dir, ec);
            icon_dir.clear();
        }
    }
};

namespace {

// The functions of libayatana-appindicator3 (or libappindicator3, same interface) that the tray uses.
// Loaded at run time so that the program has no link-time dependency on either library.
struct Indicator {
    using NewFn = GObject* (*)(const gchar*, const gchar*, int);
    using SetStatusFn = void (*)(GObject*, int);
    using SetMenuFn = void (*)(GObject*, GtkMenu*);
    using SetIconFullFn = void (*)(GObject*, const gchar*, const gchar*);
    using SetThemePathFn = void (*)(GObject*, const gchar*);
    NewFn make = nullptr;
    SetStatusFn set_status = nullptr;
    SetMenuFn set_menu = nullptr;
    SetIconFullFn set_icon_full = nullptr;
    SetThemePathFn set_icon_theme_path = nullptr;
};
constexpr int CATEGORY_APPLICATION_STATUS = 0;
constexpr int STATUS_PASSIVE = 0;
constexpr int STATUS_ACTIVE = 1;

std::mutex libs_mu;
std::vector<std::string> libs{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// GUI thread only; loaded on first use.
const Indicator* indicator_library() {
    static bool tried = false;
    static Indicator ind;
    static bool found = false;
    if (tried) return found ? &ind : nullptr;
    tried = true;
    std::vector<std::string> names;
    {
        std::lock_guard lock(libs_mu);
        names = libs;
    }
    for (const auto& name : names) {
        void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        ind.make = reinterpret_cast<Indicator::NewFn>(dlsym(h, "app_indicator_new"));
        ind.set_status = reinterpret_cast<Indicator::SetStatusFn>(dlsym(h, "app_indicator_set_status"));
        ind.set_menu = reinterpret_cast<Indicator::SetMenuFn>(dlsym(h, "app_indicator_set_menu"));
        ind.set_icon_full =
            reinterpret_cast<Indicator::SetIconFullFn>(dlsym(h, "app_indicator_set_icon_full"));
        ind.set_icon_theme_path =
            reinterpret_cast<Indicator::SetThemePathFn>(dlsym(h, "app_indicator_set_icon_theme_path"));
        if (ind.make && ind.set_status && ind.set_menu && ind.set_icon_full && ind.set_icon_theme_path) {
            found = true;
            return &ind;
        }
        dlclose(h);
        ind = Indicator{};
    }
    return nullptr;
}

// What a menu item's signal handlers need: the item and the application to deliver the choice to.
struct ItemLink {
    std::shared_ptr<MenuItemInner> item;
    std::weak_ptr<AppInner> app;
};

void on_item_activate(GtkMenuItem* widget, gpointer data) {
    auto* link = static_cast<ItemLink*>(data);
    auto& item = *link->item;
    if (item.kind == MenuItemKind::Check)
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    if (item.updating) return;  // the program set the mark itself; that is no choice of the user's
    auto app = link->app.lock();
    if (!app) return;
    RunEvent ev{RunEvent::Kind::Menu};
    ev.menu_id = item.id;
    App(app).emit(ev);
}

// Icon folders are named after the process that made them, "tray-PID-XXXXXX", in the application's
// runtime folder. A process that ends without its clean-up (killed, crashed) leaves its folder there.
constexpr std::string_view ICON_DIR_PREFIX = "tray-";

// The process id in an icon folder's name, or nothing when the name is not one of ours.
std::optional<pid_t> icon_dir_owner(std::string_view name) {
    if (!name.starts_with(ICON_DIR_PREFIX)) return std::nullopt;
    name.remove_prefix(ICON_DIR_PREFIX.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

// Removes the icon folders of processes that no longer run. A reused process id keeps a stale folder
// until that process ends too, which costs a few kilobytes.
void remove_stale_icon_dirs(const std::filesystem::path& root) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const auto owner = icon_dir_owner(entry.path().filename().native());
        if (!owner || *owner == getpid()) continue;
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code rm;
        std::filesystem::remove_all(entry.path(), rm);
    }
}

Result<std::string> make_icon_dir(const App& app) {
    auto root = paths::runtime_dir(app.context().config.identifier);
    if (!root.ok()) return std::move(root).take_error();
    if (Status st = create_dir_all(*root); !st.ok()) return std::move(st).take_error();
    remove_stale_icon_dirs(*root);
    std::string dir =
        (*root / (std::string(ICON_DIR_PREFIX) + std::to_string(getpid()) + "-XXXXXX")).string();
    if (!g_mkdtemp(dir.data())) return os_error(errno);
    return dir;
}

// Writes the picture where the tray host can read it: the StatusNotifierItem interface of the indicator
// library names icons by theme path and name rather than carrying pixels.
Result<std::string> write_icon(const App& app, TrayIconInner& tray, const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
        return err("the tray image's pixel data does not match its size");
    auto dir = make_icon_dir(app);
    if (!dir.ok()) return std::move(dir).take_error();
    tray.icon_dir = std::move(*dir);
    glib::Bytes bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    glib::Object<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             image.width, image.height, image.width * 4));
    const std::string name = "tray-" + tray.id;
    glib::Chars path(g_build_filename(tray.icon_dir.c_str(), (name + ".png").c_str(), nullptr));
    glib::Error error;
    if (!gdk_pixbuf_save(pixbuf.get(), path.get(), "png", error.out(), nullptr))
        return err(error.text("cannot write the tray image"));
    return name;
}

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

Result<Menu> Menu::create(std::vector<MenuItem> entries) {
    if (!gui::is_gui_thread()) return err("menus are made on the GUI thread");
    auto inner = std::make_shared<MenuInner>();
    GtkWidget* menu = gtk_menu_new();
    inner->menu.reset(GTK_WIDGET(g_object_ref_sink(menu)));
    for (auto& entry : entries) {
        GtkWidget* w = entry.inner()->widget.get();
        if (!w) return err("menu item " + entry.id() + " has no widget");
        if (gtk_widget_get_parent(w)) return err("menu item " + entry.id() + " already belongs to a menu");
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    inner->items = std::move(entries);
    gtk_widget_show_all(menu);
    return Menu(inner);
}

const std::vector<MenuItem>& Menu::items() const { return inner_->items; }

const std::string& TrayIcon::id() const { return inner_->id; }
bool TrayIcon::has_indicator() const { return inner_->indicator != nullptr; }

TrayIconBuilder& TrayIconBuilder::icon(Image image) {
    image_ = std::move(image);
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

    if (const Indicator* ind = indicator_library()) {
        GObject* indicator = ind->make(id_.c_str(), "", CATEGORY_APPLICATION_STATUS);
        if (!indicator) return err("the tray icon " + id_ + " cannot be made");
        tray->indicator.reset(indicator);
        if (image_) {
            // A picture that cannot be turned into the tray's form leaves the icon without one.
            if (auto name = write_icon(app, *tray, *image_); name.ok()) {
                ind->set_icon_theme_path(indicator, tray->icon_dir.c_str());
                ind->set_icon_full(indicator, name->c_str(), tooltip_.c_str());
            }
        }
        if (menu_) ind->set_menu(indicator, GTK_MENU(menu_->inner()->menu.get()));
        ind->set_status(indicator, STATUS_ACTIVE);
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
    const Indicator* ind = indicator_library();
    std::string id = id_;
    MenuHandler on_menu = menu_handler_;
    IconHandler on_icon = icon_handler_;
    app.listen([tray, ind, id, on_menu, on_icon](App& a, const RunEvent& ev) {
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
                if (tray->indicator && ind) ind->set_status(tray->indicator.get(), STATUS_PASSIVE);
                tray->remove();
                break;
            default:
                break;
        }
    });
    return TrayIcon(tray);
}

void set_indicator_libraries(std::vector<std::string> sonames) {
    std::lock_guard lock(libs_mu);
    libs = std::move(sonames);
}

}  // namespace shell::tray
