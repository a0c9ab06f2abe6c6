// The item is written against GDBus directly: the protocol is a handful of properties and four methods,
// and no Debian library exports an item without also bringing its own menu and icon handling (the indicator
// libraries, whose fallback path is what this replaces).
#include "shell/tray/status_notifier.hpp"

#include <unistd.h>

#include <atomic>

namespace shell::tray {
namespace {

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmaps(const StatusNotifierSpec& spec) {
    if (spec.argb.empty()) return no_pixmaps();
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, spec.argb.data(), spec.argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", spec.width, spec.height, data);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // Answered first: what the call sets off may take a while (a popup) and the host need not wait.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    static_cast<StatusNotifierItem*>(self)->method(method, parameters);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer self) {
    GVariant* v = static_cast<const StatusNotifierItem*>(self)->property(name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
}

const GDBusInterfaceVTable ITEM_VTABLE = {on_method_call, on_get_property, nullptr, {}};

// What an answer of the watcher needs: the item, unless it went while the call was under way.
struct Pending {
    StatusNotifierItem* self;
    glib::Object<GCancellable> cancel;
};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    glib::Error error;
    glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (g_cancellable_is_cancelled(pending->cancel.get())) return;
    pending->self->registration_done(reply != nullptr);
}

std::string next_bus_name() {
    static std::atomic<int> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierSpec spec,
                                       StatusNotifierHandlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      spec_(std::move(spec)),
      handlers_(std::move(handlers)),
      name_(next_bus_name()) {}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(GDBusConnection* bus,
                                                                      StatusNotifierSpec spec,
                                                                      StatusNotifierHandlers handlers) {
    std::unique_ptr<StatusNotifierItem> item(
        new StatusNotifierItem(bus, std::move(spec), std::move(handlers)));
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);  // kept for the process
    glib::Error error;
    item->object_id_ = g_dbus_connection_register_object(bus, ITEM_PATH, node->interfaces[0], &ITEM_VTABLE,
                                                         item.get(), nullptr, error.out());
    if (item->object_id_ == 0) return err(error.text("the tray item cannot be put on the bus"));

    StatusNotifierItem* self = item.get();
    item->own_id_ = g_bus_own_name_on_connection(
        bus, item->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer p) {
            static_cast<StatusNotifierItem*>(p)->name_owned(true);
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
            static_cast<StatusNotifierItem*>(p)->name_owned(false);
        },
        self, nullptr);
    item->watch_id_ = g_bus_watch_name_on_connection(
        bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
            static_cast<StatusNotifierItem*>(p)->watcher_present(true);
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
            static_cast<StatusNotifierItem*>(p)->watcher_present(false);
        },
        self, nullptr);
    return item;
}

StatusNotifierItem::~StatusNotifierItem() {
    if (pending_) g_cancellable_cancel(pending_.get());
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
}

void StatusNotifierItem::name_owned(bool owned) {
    have_name_ = owned;
    if (owned)
        try_register();
    else
        set_registered(false);
}

void StatusNotifierItem::watcher_present(bool present) {
    have_watcher_ = present;
    if (present)
        try_register();
    else
        set_registered(false);
}

// Registers under the bus name rather than the object path: every watcher takes a name, and the item then
// lies at the path the protocol expects.
void StatusNotifierItem::try_register() {
    if (!have_name_ || !have_watcher_) return;
    if (pending_) g_cancellable_cancel(pending_.get());
    pending_.reset(g_cancellable_new());
    auto* pending =
        new Pending{this, glib::Object<GCancellable>(G_CANCELLABLE(g_object_ref(pending_.get())))};
    g_dbus_connection_call(bus_.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           pending_.get(), on_registered, pending);
}

void StatusNotifierItem::registration_done(bool ok) {
    pending_.reset();
    set_registered(ok && have_watcher_ && have_name_);
}

void StatusNotifierItem::set_registered(bool on) {
    if (!on && pending_) {
        g_cancellable_cancel(pending_.get());
        pending_.reset();
    }
    if (told_ && on == registered_) return;
    registered_ = on;
    told_ = true;
    if (handlers_.registered) handlers_.registered(on);
}

GVariant* StatusNotifierItem::property(const char* name) const {
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(spec_.id.c_str());
    if (n == "Title") return g_variant_new_string(spec_.title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps(spec_);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), spec_.tooltip.c_str(), "");
    if (n == "ItemIsMenu") return g_variant_new_boolean(spec_.item_is_menu);
    if (n == "Menu") return g_variant_new_object_path(spec_.menu_path.c_str());
    return nullptr;
}

void StatusNotifierItem::method(const char* name, GVariant* parameters) {
    const std::string_view n = name;
    if (n == "ContextMenu") {
        if (handlers_.context_menu) handlers_.context_menu();
        return;
    }
    // Activate is the host's primary click, SecondaryActivate its middle click; both come once the button
    // is released. Scroll has no pointer event of its own and is left alone.
    if (n != "Activate" && n != "SecondaryActivate") return;
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    RunEvent::TrayIconEvent ev;
    ev.kind = RunEvent::TrayIconEvent::Kind::Click;
    ev.button =
        n == "Activate" ? RunEvent::TrayIconEvent::Button::Left : RunEvent::TrayIconEvent::Button::Middle;
    ev.button_up = true;
    ev.x = x;
    ev.y = y;
    if (handlers_.pointer) handlers_.pointer(ev);
}

}  // namespace shell::tray
