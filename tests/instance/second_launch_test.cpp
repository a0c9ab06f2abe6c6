// A second launch in the same session hands over to the running instance and ends with status 0 before
// it makes a tray icon, a window or a server.
#include <gtest/gtest.h>

#include "shell/components/single_instance.hpp"
#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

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
