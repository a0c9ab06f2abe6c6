// A notification server double for tests. It owns org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, speaks the freedesktop Desktop Notifications protocol, and appends
// every Notify call it receives to a record file as one JSON line (every argument, hints by key).
// It prints "ready" on stdout once it owns the name.
//
//   notify-double RECORD_FILE
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/base/glib.hpp"

namespace {

const char* INTROSPECTION = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u" name="id"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>)XML";

std::string g_record;
guint32 g_next_id = 1;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "GetCapabilities") {
        // Advertises only the "body" capability, and the nullptr ends the array, as the "^as"
        // format needs.
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "notify-double", "tests", "1", "1.2"));
    } else if (m == "CloseNotification") {
        // Replies with no values and writes nothing to the record file.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Notify") {
        const gchar *app_name, *app_icon, *summary, *body;
        guint32 replaces_id;
        gint32 timeout;
        GVariantIter *actions_made, *hints_made;
        // The format must match the Notify signature in INTROSPECTION. The "&s" strings are
        // borrowed from params and stay valid only while the handler runs. Each "as" and "a{sv}"
        // yields a new GVariantIter that the caller owns, which is why both go into wrappers next.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app_name, &replaces_id, &app_icon, &summary, &body,
                      &actions_made, &hints_made, &timeout);
        const shell::glib::VariantIter actions(actions_made), hints(hints_made);
        // The actions and hints arrays start empty, so a call with neither still records both keys
        // as [].
        nlohmann::json rec{{"app_name", app_name},
                           {"replaces_id", replaces_id},
                           {"app_icon", app_icon},
                           {"summary", summary},
                           {"body", body},
                           {"actions", nlohmann::json::array()},
                           {"hints", nlohmann::json::array()},
                           {"expire_timeout", timeout}};
        const gchar* action;
        while (g_variant_iter_next(actions.get(), "&s", &action)) rec["actions"].push_back(action);
        const gchar* key;
        GVariant* value;
        // Only each hint's key is recorded; the value is wrapped in held on each pass because
        // g_variant_iter_next returns a reference the caller owns.
        while (g_variant_iter_next(hints.get(), "{&sv}", &key, &value)) {
            const shell::glib::Variant held(value);
            rec["hints"].push_back(key);
        }
        {
            // The file is opened in append mode for each call and closed at the end of this block.
            // The line is therefore flushed before the reply goes out, so a test that reads the
            // file after Notify returns sees it.
            std::ofstream out(g_record, std::ios::app);
            out << rec.dump() << "\n";
        }
        // IDs count up from 1 on each Notify, whatever replaces_id says: the first call gets 1,
        // the second 2, even if it asked to replace 1.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
    } else {
        // Any other method gets an UnknownMethod error, with the method name as its message.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: notify-double RECORD_FILE\n");
        return 2;
    }
    g_record = argv[1];
    shell::glib::Error error;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error.text("unknown error").c_str());
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // interfaces[0] is the only interface that INTROSPECTION declares.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      nullptr, nullptr, error.out());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // With DO_NOT_QUEUE, an existing owner makes the lost handler run at once instead of waiting
    // in line. The loop is passed as user data so that handler can quit it.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            // Flushed so a parent reading stdout through a pipe sees "ready" at once, without
            // waiting on buffering.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer l) {
            std::fprintf(stderr, "could not own org.freedesktop.Notifications\n");
            g_main_loop_quit(static_cast<GMainLoop*>(l));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    // The loop returns only after the name is lost, so reaching here is a failure.
    return 1;
}
