// The main window's size, position and visibility survive a restart of the real program; a corrupt state
// file is ignored and replaced.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(read_text(p), nullptr, false); }

TEST(WindowStateProgram, GeometryAndVisibilitySurviveARestart) {
    Desktop desktop;
    fs::create_directories(desktop.window_state_file().parent_path());
    std::ofstream(desktop.window_state_file()) << "{\"main\": {\"width\": \"wide\"";  // corrupt

    Process p = desktop.start_program();
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    std::optional<std::string> win;
    ASSERT_TRUE(eventually([&] { return (win = desktop.visible_window(p)).has_value(); })) << p.output();
    // Written once the window has settled, before any exit. The resize is repeated until it sticks: a
    // window still being mapped under a loaded display may take its own size after the first request.
    bool saved_geometry = false;
    for (int attempt = 0; attempt < 20 && !saved_geometry; ++attempt) {
        desktop.xdotool({"windowsize", *win, "900", "640"});
        desktop.xdotool({"windowmove", *win, "120", "90"});
        saved_geometry = eventually(
            [&] {
                auto j = read_json(desktop.window_state_file());
                return j.is_object() && j.contains("main") && j["main"].value("width", 0) == 900 &&
                       j["main"].value("x", 0) == 120 && j["main"].value("y", 0) == 90;
            },
            2s);
    }
    EXPECT_TRUE(saved_geometry) << read_json(desktop.window_state_file());
    ASSERT_TRUE(desktop.click(*item, "Quit Vintrel"));
    ASSERT_TRUE(exited_with(p.wait(30s), 0)) << p.output();
    auto saved = read_json(desktop.window_state_file());
    ASSERT_TRUE(saved.is_object()) << saved;
    EXPECT_EQ(saved["main"]["visible"], true);
    EXPECT_EQ(saved["main"]["height"], 640);

    // Saved as visible: the window shows even under --hidden, where it left off.
    Process again = desktop.start_program({"--hidden"});
    ASSERT_TRUE(eventually([&] { return (win = desktop.visible_window(again)).has_value(); }, 30s))
        << again.output();
    std::optional<Desktop::Geometry> g;
    EXPECT_TRUE(eventually([&] {
        g = desktop.geometry(*win);
        return g && g->width == 900 && g->height == 640 && g->x == 120 && g->y == 90;
    })) << (g ? std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
                    std::to_string(g->height)
              : "no geometry");
}

}  // namespace
