// The real program's fatal start-up path.
#include <gtest/gtest.h>

#include "tests/support/program.hpp"

using namespace vintrel::testing;

TEST(Startup, WithoutADisplayTheBuildFailsWithStatus101) {
    Session session;
    auto env = session.environment({{"-DISPLAY", ""}, {"-WAYLAND_DISPLAY", ""}});
    Process p = start_process(vintrel_binary(), {}, env, session.home());
    auto status = p.wait(std::chrono::seconds(30));
    EXPECT_TRUE(exited_with(status, 101)) << p.output();
    EXPECT_NE(p.output().find("error while building the Vintrel desktop app: "), std::string::npos)
        << p.output();
}
