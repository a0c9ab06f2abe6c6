#include "shell/tray/x11_tray.hpp"

#include "shell/tray/x11_errors.hpp"

#include <gdk/gdkx.h>

#include <vector>

namespace shell::tray {
namespace {

bool on_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    static_cast<X11TrayIcon*>(self)->button(*event);
    return FALSE;  // GTK goes on to its own handling, which raises "popup-menu" for a right click
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
    static_cast<X11TrayIcon*>(self)->popup_menu();
}

// The icons that exist, GUI thread only: a window of theirs that a tray destroys is looked up here.
std::vector<X11TrayIcon*>& live_icons() {
    static std::vector<X11TrayIcon*> icons;
    return icons;
}

// A tray that ends, or destroys the window it embedded the icon in, destroys the icon's own window with
// it, which GTK's status icon does not survive (the errors of the requests that then fail are dropped:
// x11_errors.hpp): the icon is replaced. The filter sees the event before GDK handles it; a window GDK
// destroyed itself is already marked destroyed.
GdkFilterReturn on_any_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    const XEvent* ev = static_cast<const XEvent*>(xevent);
    if (ev->type != DestroyNotify) return GDK_FILTER_CONTINUE;
    GdkWindow* window =
        gdk_x11_window_lookup_for_display(gdk_display_get_default(), ev->xdestroywindow.window);
    if (!window || gdk_window_is_destroyed(window)) return GDK_FILTER_CONTINUE;
    for (X11TrayIcon* icon : live_icons()) icon->window_lost(ev->xdestroywindow.window, window);
    return GDK_FILTER_CONTINUE;
}

void watch_lost_windows() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    drop_x11_errors_others_cause(gdk_display_get_default());
    gdk_window_add_filter(nullptr, on_any_event, nullptr);
}

}  // namespace

// GtkStatusIcon is deprecated: its calls are kept in this file, with the warning silenced only here.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

std::unique_ptr<X11TrayIcon> X11TrayIcon::create(GdkPixbuf* image, const std::string& tooltip,
                                                 const std::string& name, GtkMenu* menu,
                                                 bool menu_on_left_click, X11TrayHandlers handlers) {
    if (!on_x11()) return nullptr;
    watch_lost_windows();
    std::unique_ptr<X11TrayIcon> tray(new X11TrayIcon());
    tray->menu_on_left_click_ = menu_on_left_click;
    tray->handlers_ = std::move(handlers);
    if (menu) tray->menu_.reset(GTK_WIDGET(g_object_ref(menu)));
    if (image) tray->image_.reset(GDK_PIXBUF(g_object_ref(image)));
    tray->tooltip_ = tooltip;
    tray->name_ = name;
    tray->make_icon();
    live_icons().push_back(tray.get());
    return tray;
}

// Made visible with its picture, and its window class set without gtk_status_icon_set_name: an icon made
// hidden and shown later, or renamed once shown (which makes its window again), has GTK report a failed
// assertion (gdk_window_thaw_toplevel_updates) on its first dock. The icon's window is made and shown
// while the object is constructed, and takes the program class of that moment as its class.
void X11TrayIcon::make_icon() {
    const std::string program_class = gdk_get_program_class();
    if (!name_.empty()) gdk_set_program_class(name_.c_str());
    {
        // GTK's status icon asks the tray manager it finds to tell it of its windows without a trap, after
        // it has let go of the server: a tray that goes meanwhile (as when the icon is made again because its
        // tray ended) would end the program.
        X11ErrorsDropped dropped;
        icon_ = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "pixbuf", image_.get(), nullptr));
    }
    if (!name_.empty()) gdk_set_program_class(program_class.c_str());
    if (!tooltip_.empty()) gtk_status_icon_set_tooltip_text(icon_, tooltip_.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
}

void X11TrayIcon::drop_icon() {
    if (!icon_) return;
    g_signal_handlers_disconnect_by_data(icon_, this);
    // An icon whose window is gone has nothing to hide.
    if (!lost_) gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    icon_ = nullptr;
    lost_image_.reset();
    lost_.reset();
}

void X11TrayIcon::window_lost(unsigned long xid, GdkWindow* window) {
    if (!icon_ || lost_ || gtk_status_icon_get_x11_window_id(icon_) != xid) return;
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    if (widget) lost_.reset(GTK_WIDGET(g_object_ref(widget)));
    GtkWidget* image = GTK_IS_BIN(widget) ? gtk_bin_get_child(GTK_BIN(widget)) : nullptr;
    if (image) lost_image_.reset(GTK_WIDGET(g_object_ref(image)));
    rebuild_ = g_idle_add(
        [](gpointer self) -> gboolean {
            static_cast<X11TrayIcon*>(self)->rebuild();
            return G_SOURCE_REMOVE;
        },
        this);
}

void X11TrayIcon::rebuild() {
    rebuild_ = 0;
    drop_icon();
    make_icon();
}

X11TrayIcon::~X11TrayIcon() {
    std::erase(live_icons(), this);
    if (rebuild_) g_source_remove(rebuild_);
    drop_icon();
}

void X11TrayIcon::abandon() {
    icon_ = nullptr;
    (void)lost_.release();
    (void)lost_image_.release();
    (void)image_.release();
}
bool X11TrayIcon::embedded() const { return icon_ && gtk_status_icon_is_embedded(icon_); }

G_GNUC_END_IGNORE_DEPRECATIONS

void X11TrayIcon::button(const GdkEventButton& event) {
    using E = RunEvent::TrayIconEvent;
    E ev;
    switch (event.type) {
        case GDK_BUTTON_PRESS:
            ev.kind = E::Kind::Click;
            ev.button_up = false;
            break;
        case GDK_BUTTON_RELEASE:
            ev.kind = E::Kind::Click;
            ev.button_up = true;
            break;
        case GDK_2BUTTON_PRESS:
            ev.kind = E::Kind::DoubleClick;
            ev.button_up = false;
            break;
        default:
            return;
    }
    switch (event.button) {
        case GDK_BUTTON_PRIMARY:
            ev.button = E::Button::Left;
            break;
        case GDK_BUTTON_MIDDLE:
            ev.button = E::Button::Middle;
            break;
        case GDK_BUTTON_SECONDARY:
            ev.button = E::Button::Right;
            break;
        default:
            return;
    }
    ev.x = event.x_root;
    ev.y = event.y_root;
    if (menu_on_left_click_ && event.type == GDK_BUTTON_PRESS && ev.button == E::Button::Left) popup_menu();
    if (handlers_.pointer) handlers_.pointer(ev);
}

void X11TrayIcon::popup_menu() {
    // Within a button handler GTK's current event is that click, which places the menu and grabs for it.
    if (menu_) gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
}

void pop_up_at_pointer(GtkMenu* menu) {
    if (!menu || !on_x11()) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    // The host's click happened in the host, so there is no event of ours to place the menu by: one is
    // made at the pointer, on the root window.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    double x = 0, y = 0;
    gdk_window_get_device_position_double(root, pointer, &x, &y, nullptr);
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.x = trigger->button.x_root = x;
    trigger->button.y = trigger->button.y_root = y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_pointer(menu, trigger);
    gdk_event_free(trigger);
}

}  // namespace shell::tray
