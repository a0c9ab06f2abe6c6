/*
 * Implements the "notification" component and its service. Setup registers a NotificationService
 * named after the configured product. Show makes the title, body and that name valid UTF-8 on the
 * caller's thread, then hands them to a runtime task that makes one Notify call on the session bus
 * and ignores the reply.
 */
#include "shell/components/notification.hpp"

#include <gio/gio.h>

#include "shell/base/glib.hpp"
#include "shell/runtime/runtime.hpp"

namespace shell::components {
namespace {

constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

// Blocking; runs on a runtime task. Failures (no bus, no server, a refusal) are dropped on purpose.
void send_notify(const std::string& app_name, const Notification& n) {
    glib::Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus the send simply ends.
    if (!bus) return;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The arguments in Notify order are: app name, replaces-id 0 (a new notification), an empty
    // icon, the summary, the body, no actions, no hints, and time-out -1 (the server's default).
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", n.title.c_str(),
                                   n.body.c_str(), &actions, &hints, -1);
    // The reply is kept only so that it is released; the returned notification id is not used.
    glib::Variant reply(g_dbus_connection_call_sync(bus.get(), BUS_NAME, OBJECT_PATH, INTERFACE, "Notify",
                                                    args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                    nullptr, nullptr));
}

// D-Bus strings must be valid UTF-8; anything else is replaced rather than making the call fail.
std::string valid_utf8(const std::string& s) {
    if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
    glib::Chars fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
    return fixed.get();
}

class NotificationComponent final : public Component {
public:
    std::string name() const override { return "notification"; }
    Status setup(App& app) override {
        app.manage(NotificationService(app.context().config.product_name));
        return {};
    }
};

}  // namespace

void NotificationService::show(Notification notification) const {
    notification.title = valid_utf8(notification.title);
    notification.body = valid_utf8(notification.body);
    // The task owns its own copies, so nothing it uses depends on the service outliving the call.
    runtime::spawn(
        [app_name = valid_utf8(app_name_), n = std::move(notification)] { send_notify(app_name, n); });
}

std::shared_ptr<Component> make_notification() { return std::make_shared<NotificationComponent>(); }

}  // namespace shell::components
