// The real program in a session with a tray host: the menu it exports, and what each entry does as seen
// from outside (the window, the login entry, the browser launch, the exit).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/lib/tray.hpp"
#include "tests/doubles/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

int mark_of(const nlohmann::json& menu, const std::string& label) {
    for (auto& e : menu)
        if (e.value("label", "") == label) return e.value("toggle_state", -1);
    return -2;
}

TEST(TrayProgram, MenuHasTwelveEntriesInOrderAndStartAtLoginFollowsTheEntry) {
    Desktop desktop;
    // A login entry present before the start gives the item its mark at once.
    fs::create_directories(desktop.autostart_entry().parent_path());
    std::ofstream(desktop.autostart_entry()) << "[Desktop Entry]\n";
    Process p = desktop.start_program({"--hidden"});
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();

    nlohmann::json menu = desktop.menu(*item);
    ASSERT_TRUE(menu.is_array()) << menu;
    struct Entry {
        const char* label;
        const char* type;
        const char* toggle;
    };
    const Entry expected[] = {
        {"Open Vintrel", "standard", ""},
        {"", "separator", ""},
        {"Live", "standard", ""},
        {"Cameras", "standard", ""},
        {"Recordings", "standard", ""},
        {"Logs", "standard", ""},
        {"", "separator", ""},
        {"Open in browser", "standard", ""},
        {"Start at login", "standard", "checkmark"},
        {"", "separator", ""},
        {"Check for updates\u2026", "standard", ""},
        {"Quit Vintrel", "standard", ""},
    };
    ASSERT_EQ(menu.size(), std::size(expected)) << menu;
    for (size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i]["label"], expected[i].label);
        EXPECT_EQ(menu[i]["type"], expected[i].type);
        EXPECT_EQ(menu[i]["toggle_type"], expected[i].toggle);
        EXPECT_EQ(menu[i]["enabled"], true);
    }
    EXPECT_EQ(menu[10]["label"].get<std::string>().size(), 20u);  // one U+2026, not three dots
    EXPECT_EQ(mark_of(menu, "Start at login"), 1);

    // Toggling removes the entry and clears the mark; toggling again writes it with --hidden.
    ASSERT_TRUE(desktop.click(*item, "Start at login"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(desktop.autostart_entry()); }));
    EXPECT_TRUE(eventually([&] { return mark_of(desktop.menu(*item), "Start at login") == 0; }));
    ASSERT_TRUE(desktop.click(*item, "Start at login"));
    EXPECT_TRUE(eventually([&] { return mark_of(desktop.menu(*item), "Start at login") == 1; }));
    std::string entry = read_text(desktop.autostart_entry());
    EXPECT_NE(entry.find("\nExec=" + vintrel_binary().string() + " --hidden\n"), std::string::npos) << entry;
}

TEST(TrayProgram, OpenShowsTheHiddenWindowAndQuitEndsWithStatusZero) {
    Desktop desktop;
    Process p = desktop.start_program({"--hidden"});
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    ASSERT_FALSE(desktop.visible_window(p)) << p.output() << desktop.server_log();
    ASSERT_TRUE(desktop.click(*item, "Open Vintrel"));
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }));
    ASSERT_TRUE(desktop.click(*item, "Quit Vintrel"));
    EXPECT_TRUE(exited_with(p.wait(30s), 0)) << p.output();
}

TEST(TrayProgram, BrowserOpensTheLanAddressWithTheConfiguredPort) {
    Desktop desktop;
    Process p = desktop.start_program({"--hidden"});
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    ASSERT_TRUE(desktop.click(*item, "Open in browser"));
    ASSERT_TRUE(eventually([&] { return fs::exists(desktop.xdg_open_record()); })) << p.output();
    const std::string expected =
        vintrel::lan_web_address(vintrel::find_lan_address().value_or("127.0.0.1"), desktop.port()) + "\n";
    EXPECT_TRUE(eventually([&] { return read_text(desktop.xdg_open_record()) == expected; }))
        << read_text(desktop.xdg_open_record());
    EXPECT_TRUE(p.running());
}

TEST(TrayProgram, BrowserWithoutXdgOpenChangesNothing) {
    Desktop desktop;
    auto env = desktop.session().environment({{"PATH", "/nonexistent"}});
    Process p = start_process(vintrel_binary(), {"--hidden"}, env, desktop.session().home());
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    ASSERT_TRUE(desktop.click(*item, "Open in browser"));
    // The program still answers its tray afterwards.
    EXPECT_TRUE(desktop.menu(*item).is_array());
    EXPECT_TRUE(p.running());
}

}  // namespace
