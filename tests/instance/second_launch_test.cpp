// A second launch in the same session hands over to the running instance and ends with status 0 before
// it makes a tray icon, a window or a server.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>

#include "shell/components/single_instance.hpp"
#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

// An instance that is ending, as a launch meets it on the bus: it holds the single-instance name and
// refuses every hand-over with the error by which an ending instance says so, which makes a launch wait
// for the name. It answers while the test looks at refusals().
class EndingInstance {
public:
    explicit EndingInstance(const std::string& bus_address) {
        GError* error = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.shell.SingleInstance'><method name='SecondInstance'>"
            "<arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
            "</method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer self) {
                ++static_cast<EndingInstance*>(self)->refusals_;
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.shell.SingleInstance.Error.Ending", "the running instance is ending");
            },
            nullptr,
            nullptr,
            {}};
        const std::string path = shell::components::single_instance_object_path("com.vintrel.desktop");
        g_dbus_connection_register_object(conn_, path.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
        const std::string name = shell::components::single_instance_bus_name("com.vintrel.desktop");
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        EXPECT_EQ(answer, 1u) << "the name was not ours";
    }
    ~EndingInstance() {
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    EndingInstance(const EndingInstance&) = delete;
    EndingInstance& operator=(const EndingInstance&) = delete;

    int refusals() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return refusals_;
    }

private:
    GDBusConnection* conn_ = nullptr;
    int refusals_ = 0;
};

TEST(SecondLaunch, BringsTheRunningWindowForwardAndExitsZero) {
    Desktop desktop;
    Process first = desktop.start_program({"--hidden"});
    ASSERT_TRUE(desktop.wait_for_item()) << first.output();
    ASSERT_FALSE(desktop.visible_window(first)) << first.output() << desktop.server_log();

    // Its own --hidden changes nothing: the running window comes forward all the same.
    Ran second = run_to_end(vintrel_binary(), {"--hidden", "extra"}, desktop.environment(),
                            desktop.session().home(), 30s);
    EXPECT_TRUE(exited_with(second.status, 0)) << second.output;
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(first).has_value(); }));
    EXPECT_EQ(desktop.registered_items().size(), 1u);
    EXPECT_TRUE(first.running());
}

TEST(SecondLaunch, WithoutASessionBusTheProgramStillStarts) {
    Desktop desktop;
    auto env = desktop.session().environment({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    Process p = start_process(vintrel_binary(), {}, env, desktop.session().home());
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    EXPECT_TRUE(p.running()) << p.output();
    EXPECT_NE(p.output().find("running without the one-instance guard"), std::string::npos) << p.output();
}

// A launch that waits for an ending instance to let the name go (for up to 40 s) ends at once on an exit
// signal, with status 0.
TEST(SecondLaunch, AnExitSignalEndsTheWaitForAnEndingInstance) {
    Desktop desktop(false);
    EndingInstance ending(desktop.session().bus_address());
    Process launch = desktop.start_program();
    ASSERT_TRUE(eventually([&] { return ending.refusals() > 0 || !launch.running(); }, 30s))
        << launch.output();
    ASSERT_TRUE(launch.running()) << launch.output();

    launch.signal(SIGTERM);
    const auto status = launch.wait(30s);
    ASSERT_TRUE(status) << "still waiting\n" << launch.output();
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << *status << "\n" << launch.output();
}

TEST(SingleInstanceName, DerivedFromTheIdentifier) {
    struct Case {
        const char* identifier;
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"com.vintrel.desktop", "com.vintrel.desktop.SingleInstance", "/com/vintrel/desktop/SingleInstance"},
        {"org.my-app.2go", "org.my_app._2go.SingleInstance", "/org/my_app/_2go/SingleInstance"},
        {"single", "single.SingleInstance", "/single/SingleInstance"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::components::single_instance_bus_name(c.identifier), c.name);
        EXPECT_EQ(shell::components::single_instance_object_path(c.identifier), c.path);
    }
}

}  // namespace
