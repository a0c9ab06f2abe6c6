// The item is written against GDBus directly: the protocol is a handful of properties and four methods,
// and no Debian library exports an item without also bringing its own menu and icon handling (the indicator
// libraries, whose fallback path is what this replaces).
#include "shell/tray/status_notifier.hpp"

#include <unistd.h>

#include <array>
#include <atomic>

namespace shell::tray {
namespace {

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
constexpr const char* HOST_PROPERTY = "IsStatusNotifierHostRegistered";

// The waits before the attempts that follow a failed registration. Some watchers take their bus name
// before they put their object on it, and a watcher started with the session may take seconds to do so;
// past the last wait the item waits for the watcher to announce a host, or to come again.
constexpr std::array<guint, 6> RETRY_DELAYS_MS = {250, 500, 1000, 2000, 4000, 8000};

// While a host shows the item, how often the watcher is asked again whether it still has one. Some
// watchers (status-notifier-watcher) let their only host go without a signal, and their
// IsStatusNotifierHostRegistered just turns false; without a new read the icon would be nowhere.
constexpr guint RECHECK_SECONDS = 3;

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
    std::vector<GVariant*> all;
    for (const auto& p : spec.pixmaps) {
        GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        all.push_back(g_variant_new("(ii@ay)", p.width, p.height, data));
    }
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), all.data(), all.size());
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

// What an answer of the watcher needs: the item, unless it went or gave up the call while it was under way.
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

void on_host_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    glib::Error error;
    glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (g_cancellable_is_cancelled(pending->cancel.get())) return;
    std::optional<bool> host;
    if (reply) {
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        glib::Variant value(boxed);
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
            host = g_variant_get_boolean(value.get());
    }
    pending->self->host_read(host);
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GVariant* parameters, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->watcher_signal(name, parameters);
}

// Starts a call to the watcher whose answer goes to `done`, unless `slot` is cancelled first; a call that
// `slot` held before is given up.
void call_watcher(GDBusConnection* bus, glib::Object<GCancellable>& slot, StatusNotifierItem* self,
                  const char* interface, const char* method, GVariant* parameters, const GVariantType* reply,
                  GAsyncReadyCallback done) {
    if (slot) g_cancellable_cancel(slot.get());
    slot.reset(g_cancellable_new());
    auto* pending = new Pending{self, glib::Object<GCancellable>(G_CANCELLABLE(g_object_ref(slot.get())))};
    g_dbus_connection_call(bus, WATCHER_NAME, WATCHER_PATH, interface, method, parameters, reply,
                           G_DBUS_CALL_FLAGS_NONE, -1, slot.get(), done, pending);
}

void cancel(glib::Object<GCancellable>& slot) {
    if (slot) g_cancellable_cancel(slot.get());
    slot.reset();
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
    // The watcher's signals are followed before its name is, so that none is missed once it is there.
    item->signals_id_ =
        g_dbus_connection_signal_subscribe(bus, WATCHER_NAME, WATCHER_NAME, nullptr, WATCHER_PATH, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, self, nullptr);
    item->properties_id_ = g_dbus_connection_signal_subscribe(
        bus, WATCHER_NAME, PROPERTIES_INTERFACE, "PropertiesChanged", WATCHER_PATH, WATCHER_NAME,
        G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, self, nullptr);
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
    cancel(pending_);
    cancel(host_call_);
    stop_retry();
    recheck(false);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (properties_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), properties_id_);
    if (signals_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), signals_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
}

void StatusNotifierItem::name_owned(bool owned) {
    have_name_ = owned;
    failures_ = 0;
    if (owned)
        try_register();
    else
        forget_registration();
}

void StatusNotifierItem::watcher_present(bool present) {
    have_watcher_ = present;
    failures_ = 0;
    if (present)
        try_register();
    else
        forget_registration();
}

void StatusNotifierItem::forget_registration() {
    cancel(pending_);
    cancel(host_call_);
    stop_retry();
    registered_ = false;
    host_ = false;
    tell();
}

// Registers under the bus name rather than the object path: every watcher takes a name, and the item then
// lies at the path the protocol expects.
void StatusNotifierItem::try_register() {
    stop_retry();
    if (!have_name_ || !have_watcher_) return;
    call_watcher(bus_.get(), pending_, this, WATCHER_NAME, "RegisterStatusNotifierItem",
                 g_variant_new("(s)", name_.c_str()), nullptr, on_registered);
}

void StatusNotifierItem::registration_done(bool ok) {
    pending_.reset();
    if (!have_name_ || !have_watcher_) return;
    registered_ = ok;
    if (ok) {
        failures_ = 0;
        read_host();  // told once the watcher says whether a host stands behind it
        return;
    }
    // Meanwhile the icon is left to an X11 tray.
    tell();
    if (failures_ < static_cast<int>(RETRY_DELAYS_MS.size())) {
        retry_ = g_timeout_source_new(RETRY_DELAYS_MS[failures_++]);
        g_source_set_callback(
            retry_,
            [](gpointer p) {
                static_cast<StatusNotifierItem*>(p)->retry_due();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(retry_, g_main_context_get_thread_default());
    }
}

void StatusNotifierItem::retry_due() {
    // The source ends by itself once this returns; only the item's reference is dropped.
    g_source_unref(retry_);
    retry_ = nullptr;
    try_register();
}

void StatusNotifierItem::stop_retry() {
    if (!retry_) return;
    g_source_destroy(retry_);
    g_source_unref(retry_);
    retry_ = nullptr;
}

void StatusNotifierItem::recheck(bool on) {
    if (on == (recheck_ != nullptr)) return;
    if (!on) {
        g_source_destroy(recheck_);
        g_source_unref(recheck_);
        recheck_ = nullptr;
        return;
    }
    recheck_ = g_timeout_source_new_seconds(RECHECK_SECONDS);
    g_source_set_callback(
        recheck_,
        [](gpointer p) -> gboolean {
            static_cast<StatusNotifierItem*>(p)->recheck_due();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(recheck_, g_main_context_get_thread_default());
}

void StatusNotifierItem::recheck_due() {
    // A read still under way answers the same question.
    if (registered_ && !host_call_) read_host();
}

void StatusNotifierItem::read_host() {
    call_watcher(bus_.get(), host_call_, this, PROPERTIES_INTERFACE, "Get",
                 g_variant_new("(ss)", WATCHER_NAME, HOST_PROPERTY), G_VARIANT_TYPE("(v)"), on_host_read);
}

// A watcher that cannot say whether it has a host is taken to have none: the X11 icon then stays, which
// at worst shows the icon in an X11 tray as well.
void StatusNotifierItem::host_read(std::optional<bool> host) {
    host_call_.reset();
    host_ = host.value_or(false);
    tell();
}

void StatusNotifierItem::watcher_signal(const char* name, GVariant* parameters) {
    const std::string_view n = name;
    if (n == "StatusNotifierHostRegistered") {
        // Some watchers forget the items they took while no host was there; the item registers again.
        failures_ = 0;
        try_register();
    } else if (n == "StatusNotifierHostUnregistered") {
        // Another host may still be there: the watcher's property says.
        if (registered_) read_host();
    } else if (n == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        glib::Variant changed(g_variant_get_child_value(parameters, 1));
        glib::Variant host(g_variant_lookup_value(changed.get(), HOST_PROPERTY, G_VARIANT_TYPE_BOOLEAN));
        if (host) {
            cancel(host_call_);
            host_ = g_variant_get_boolean(host.get());
            tell();
            return;
        }
        glib::Variant invalidated(g_variant_get_child_value(parameters, 2));
        const gchar** names = g_variant_get_strv(invalidated.get(), nullptr);
        const bool ours = names && g_strv_contains(names, HOST_PROPERTY);
        g_free(names);
        if (ours && registered_) read_host();
    }
}

void StatusNotifierItem::tell() {
    const bool on = have_name_ && have_watcher_ && registered_ && host_;
    if (told_ && on == hosted_) return;
    hosted_ = on;
    told_ = true;
    // Only the hosted item asks again: without a host the X11 icon shows, and a host that registers is
    // announced by the watcher.
    recheck(on);
    if (handlers_.hosted) handlers_.hosted(on);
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
