// The real program's tray icon as trays see it: the StatusNotifierItem that a host reads and clicks, a
// watcher that comes later, comes back or is slow to be ready, a classic X11 tray (trayer) where no
// watcher is on the bus or the watcher has no host, and a desktop with neither.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <set>
#include <sstream>

#include "manifest/context.hpp"
#include "shell/tray/tray.hpp"
#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

// The embedded tray picture as IconPixmap carries it: ARGB32 in network byte order, in hex.
// Waits for the tray's menu (a window of the program's class and title too, the only one showing),
// picks its first entry, "Open Vintrel", and checks that the main window shows instead.
void choose_open_vintrel_in_the_menu(Desktop& desktop, const Process& p) {
    std::optional<std::string> menu;
    ASSERT_TRUE(eventually([&] { return (menu = desktop.visible_window(p)).has_value(); })) << p.output();
    ASSERT_TRUE(desktop.xdotool({"key", "Down", "Return"}));
    EXPECT_TRUE(eventually([&] {
        auto shown = desktop.visible_window(p);
        return shown && *shown != *menu;
    })) << p.output();
}

std::string expected_pixmap_hex(std::span<const std::uint8_t> png) {
    auto image = shell::tray::decode_image(png);
    if (!image.ok()) return "";
    std::string hex;
    char byte[3];
    for (size_t i = 0; i + 3 < image->rgba.size(); i += 4)
        for (size_t k : {i + 3, i, i + 1, i + 2}) {
            std::snprintf(byte, sizeof byte, "%02x", image->rgba[k]);
            hex += byte;
        }
    return hex;
}

TEST(TrayIcon, TheItemCarriesTooltipIconAndMenuAndActivateTogglesTheWindow) {
    Desktop desktop;
    Process p = desktop.start_program({"--hidden"});
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    EXPECT_TRUE(item->first.starts_with("org.kde.StatusNotifierItem-" + std::to_string(p.pid()) + "-"))
        << item->first;

    const nlohmann::json props = desktop.item_properties(*item);
    ASSERT_TRUE(props.is_object()) << p.output();
    EXPECT_EQ(props["ToolTip"]["title"], "Vintrel") << props["ToolTip"];
    EXPECT_EQ(props["Title"], "Vintrel");
    EXPECT_EQ(props["Id"], "com.vintrel.desktop");
    EXPECT_EQ(props["Category"], "ApplicationStatus");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["ItemIsMenu"], false);
    EXPECT_EQ(props["Menu"], "/MenuBar");
    // The sizes hosts pick from, HiDPI ones the larger: the project's own pictures at 32 and 128, the
    // others made from them.
    std::vector<int> sizes;
    for (const auto& pixmap : props["IconPixmap"]) {
        sizes.push_back(pixmap[0]);
        EXPECT_EQ(pixmap[1], pixmap[0]);
        EXPECT_EQ(pixmap[2].get<std::string>().size(), pixmap[0].get<size_t>() * pixmap[0].get<size_t>() * 8);
        if (pixmap[0] == 32) {
            EXPECT_EQ(pixmap[2], expected_pixmap_hex(vintrel::tray_icon_png()));
        } else if (pixmap[0] == 128) {
            EXPECT_EQ(pixmap[2], expected_pixmap_hex(vintrel::tray_icon_large_png()));
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 128}));

    // Activate (the host's left click) shows the hidden window and hides the shown one. The program runs
    // with --hidden, so that the server's start does not show the window in between.
    ASSERT_TRUE(desktop.call_item(*item, "Activate"));
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    ASSERT_TRUE(desktop.call_item(*item, "Activate"));
    EXPECT_TRUE(eventually([&] { return !desktop.visible_window(p); })) << p.output();

    // The middle click and the wheel do nothing; the property read after them is answered only once the
    // program has handled both.
    ASSERT_TRUE(desktop.call_item(*item, "SecondaryActivate"));
    ASSERT_TRUE(desktop.call_item(*item, "Scroll"));
    ASSERT_TRUE(desktop.item_properties(*item).is_object());
    EXPECT_FALSE(desktop.visible_window(p).has_value());

    // ContextMenu, from hosts that leave the menu to the item, pops the same menu up at the pointer (a
    // window of the program's class and title too, the only one showing); "Open Vintrel" comes first.
    ASSERT_TRUE(desktop.call_item(*item, "ContextMenu"));
    choose_open_vintrel_in_the_menu(desktop, p);
    EXPECT_TRUE(p.running());
}

// xfce4-sntray-plugin opens the item's menu on a left click and calls AboutToShow on the menu and on every
// entry of it; entries without a submenu answer it as the others do, with nothing on standard error, and
// the menu works on.
TEST(TrayIcon, AHostThatAsksEveryEntryAboutToShowGetsAnswersWithoutWarnings) {
    Desktop desktop;
    Process p = desktop.start_program({"--hidden"});
    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    Ran opened =
        run_to_end(fs::path(VINTREL_DOUBLES_DIR) / "tray_host.py", {"open-menu", item->first, item->second},
                   desktop.environment(), desktop.session().home());
    ASSERT_TRUE(exited_with(opened.status, 0)) << opened.output;
    ASSERT_TRUE(desktop.click(*item, "Open Vintrel"));
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    EXPECT_EQ(p.output().find("About to Show"), std::string::npos) << p.output();
}

TEST(TrayIcon, AWatcherThatComesLaterOrComesBackGetsTheItem) {
    Desktop desktop(false);
    Process p = desktop.start_program();
    // Up without a tray: the window shows as usual.
    ASSERT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    EXPECT_TRUE(desktop.registered_items().empty());

    desktop.start_tray_host();
    auto first = desktop.wait_for_item(1);
    ASSERT_TRUE(first) << p.output();
    desktop.stop_tray_host();
    desktop.start_tray_host();
    auto again = desktop.wait_for_item(2);
    ASSERT_TRUE(again) << p.output();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(desktop.menu(*again).size(), 12u);
    ASSERT_TRUE(desktop.click(*again, "Open Vintrel"));
    EXPECT_TRUE(p.running()) << p.output();
}

// Some watchers take their bus name a while before their object is on the bus, and refuse the item until
// then; the item keeps trying, after a start of the watcher and after a restart.
TEST(TrayIcon, AWatcherThatIsNotReadyYetGetsTheItemOnceItIs) {
    Desktop desktop(false);
    Process p = desktop.start_program();
    ASSERT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();

    desktop.start_tray_host({"--object-after", "2"});
    auto first = desktop.wait_for_item(1);
    ASSERT_TRUE(first) << p.output();
    desktop.stop_tray_host();
    desktop.start_tray_host({"--object-after", "2"});
    auto again = desktop.wait_for_item(2);
    ASSERT_TRUE(again) << p.output();
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(p.running()) << p.output();
}

TEST(TrayIcon, WithNoTrayAtAllTheProgramRunsAndEndsCleanly) {
    Desktop desktop(false);
    Process p = desktop.start_program();
    ASSERT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    // A second launch reaches the running one: it is up and answering.
    Ran second = run_to_end(vintrel_binary(), {}, desktop.environment(), desktop.session().home());
    EXPECT_TRUE(exited_with(second.status, 0)) << second.output;
    EXPECT_TRUE(p.running()) << p.output();
    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
}

// Visible windows of a process on the desktop's display; with `cls`, only those of that window class.
std::set<std::string> visible_windows(Desktop& desktop, const Process& p, const std::string& cls = "") {
    std::vector<std::string> args{"search", "--onlyvisible", "--pid", std::to_string(p.pid())};
    if (!cls.empty()) args.insert(args.end(), {"--all", "--class", cls});
    Ran r = run_to_end("/usr/bin/xdotool", args, desktop.environment(), desktop.session().home());
    std::set<std::string> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// A display of the test's own and the program that holds its system tray.
struct X11Tray {
    Process xvfb;
    Process trayer;
};
const fs::path TRAYER = "/usr/bin/trayer";
// (Again) starts the tray program on the test's display.
void start_tray_program(Desktop& desktop, X11Tray& tray, const fs::path& program,
                        std::vector<std::string> args = {}) {
    if (program == TRAYER) args = {"--edge", "bottom", "--align", "right"};
    tray.trayer = start_process(program, args, desktop.environment(), desktop.session().home());
}

// Starts the display, whose system tray is trayer's (or `program`'s), at the bottom where the window
// (placed at the top left, with no window manager to stack them) does not cover it. The desktop runs
// everything it starts from now on there.
void start_x11_tray(Desktop& desktop, X11Tray& tray, const fs::path& program = TRAYER,
                    std::vector<std::string> args = {}) {
    const fs::path display_file = desktop.session().home() / "display";
    tray.xvfb = start_process(
        "/bin/sh",
        {"-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>\"$0\"", display_file},
        desktop.environment(), desktop.session().home());
    ASSERT_TRUE(eventually([&] { return read_text(display_file).ends_with("\n"); })) << tray.xvfb.output();
    std::string number = read_text(display_file);
    number.pop_back();
    desktop.use_display(":" + number);
    start_tray_program(desktop, tray, program, std::move(args));
}

// The program's icons docked in an X11 tray: its visible windows of the icon's class.
size_t docked_icons(Desktop& desktop, const Process& p) {
    return visible_windows(desktop, p, "^com.vintrel.desktop$").size();
}

// GTK reports a failed assertion on a status icon's first dock when the icon was made hidden and shown
// later; the program's output must have none.
constexpr const char* GDK_CRITICAL = "Gdk-CRITICAL";

TEST(TrayIcon, InAnX11TrayTheIconTogglesTheWindowAndMakesWayForAWatcher) {
    Desktop desktop(false);
    X11Tray tray;
    ASSERT_NO_FATAL_FAILURE(start_x11_tray(desktop, tray));

    // Hidden, so that the server's start does not show the window between the clicks.
    Process p = desktop.start_program({"--hidden"});
    std::set<std::string> icon;
    ASSERT_TRUE(eventually(
        [&] { return (icon = visible_windows(desktop, p, "^com.vintrel.desktop$")).size() == 1; }, 30s))
        << p.output() << tray.trayer.output();
    const std::string icon_window = *icon.begin();

    auto click = [&](const char* button) {
        return desktop.xdotool({"mousemove", "--window", icon_window, "8", "8", "click", button});
    };
    ASSERT_TRUE(click("1"));
    EXPECT_TRUE(eventually([&] { return desktop.visible_window(p).has_value(); }, 30s)) << p.output();
    ASSERT_TRUE(click("1"));
    EXPECT_TRUE(eventually([&] { return !desktop.visible_window(p); })) << p.output();

    // A right click pops the tray's menu up (a window of the program's class and title too, the only one
    // showing); its first entry, "Open Vintrel", shows the hidden window.
    ASSERT_TRUE(click("3"));
    choose_open_vintrel_in_the_menu(desktop, p);

    // A watcher takes the icon over: the item registers and the X11 icon goes; without it the icon is back.
    desktop.start_tray_host();
    ASSERT_TRUE(desktop.wait_for_item()) << p.output();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 0; })) << p.output();
    desktop.stop_tray_host();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; })) << p.output();
    EXPECT_EQ(p.output().find(GDK_CRITICAL), std::string::npos) << p.output();

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
    tray.trayer.signal(SIGTERM);
}

// A bare watcher with no host behind it (as tiling window manager setups run next to trayer) is no tray:
// the icon docks in the X11 tray, leaves it when a host registers with the watcher, and comes back when
// the host goes.
TEST(TrayIcon, AWatcherWithoutAHostLeavesTheIconInTheX11Tray) {
    Desktop desktop(false);
    X11Tray tray;
    ASSERT_NO_FATAL_FAILURE(start_x11_tray(desktop, tray));
    desktop.start_tray_host({"--no-host"});
    Process p = desktop.start_program({"--hidden"});

    auto item = desktop.wait_for_item();
    ASSERT_TRUE(item) << p.output();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; }, 30s))
        << p.output() << tray.trayer.output();
    // The watcher's answer has reached the program (a call to it is answered after that): the icon stays.
    ASSERT_TRUE(eventually([&] { return !desktop.host_reads().empty(); })) << p.output();
    EXPECT_FALSE(desktop.host_reads().front());
    ASSERT_TRUE(desktop.item_properties(*item).is_object()) << p.output();
    EXPECT_EQ(docked_icons(desktop, p), 1u) << p.output();

    // A host registers: the item registers again, and the host shows it instead.
    desktop.toggle_status_notifier_host();
    auto again = desktop.wait_for_item(2);
    ASSERT_TRUE(again) << p.output();
    EXPECT_EQ(*again, *item);
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 0; })) << p.output();
    // The host goes, the watcher stays: the icon docks in the X11 tray again.
    desktop.toggle_status_notifier_host();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; })) << p.output();
    EXPECT_EQ(p.output().find(GDK_CRITICAL), std::string::npos) << p.output();

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
    tray.trayer.signal(SIGTERM);
}

// A watcher whose only host goes without a signal (status-notifier-watcher when its host ends) just
// reports no host when asked: the icon goes to the X11 tray within seconds all the same.
TEST(TrayIcon, AWatcherWhoseHostGoesSilentlyGivesTheIconToTheX11Tray) {
    Desktop desktop(false);
    X11Tray tray;
    ASSERT_NO_FATAL_FAILURE(start_x11_tray(desktop, tray));
    desktop.start_tray_host({"--silent"});
    Process p = desktop.start_program({"--hidden"});
    ASSERT_TRUE(desktop.wait_for_item()) << p.output();
    ASSERT_TRUE(eventually([&] { return !desktop.host_reads().empty(); })) << p.output();
    EXPECT_TRUE(desktop.host_reads().front());
    EXPECT_EQ(docked_icons(desktop, p), 0u) << p.output();

    desktop.toggle_status_notifier_host();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; })) << p.output();

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
    tray.trayer.signal(SIGTERM);
}

// A tray that destroys the window it embedded the icon in, as a panel does when it ends, takes the icon's
// own window with it: the program runs on, and its icon docks in the next tray that comes.
TEST(TrayIcon, AnX11TrayThatDestroysItsEmbedderLeavesTheProgramRunning) {
    const fs::path double_tray = fs::path(VINTREL_DOUBLES_DIR) / "x11_tray.py";
    Desktop desktop(false);
    X11Tray tray;
    ASSERT_NO_FATAL_FAILURE(start_x11_tray(desktop, tray, double_tray));
    Process p = desktop.start_program({"--hidden"});
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(eventually([&] { return tray.trayer.output().find("docked") != std::string::npos; }, 30s))
            << p.output() << tray.trayer.output();
        EXPECT_EQ(docked_icons(desktop, p), 1u) << p.output();
        tray.trayer.signal(SIGTERM);
        EXPECT_TRUE(exited_with(tray.trayer.wait(10s), 0)) << tray.trayer.output();
        start_tray_program(desktop, tray, round == 0 ? double_tray : TRAYER);
    }
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; }, 30s))
        << p.output() << tray.trayer.output();
    EXPECT_TRUE(p.running()) << p.output();

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
    // GTK's own warning that the icon's window went ("unexpectedly destroyed") stays; no failed check.
    EXPECT_EQ(p.output().find("-CRITICAL"), std::string::npos) << p.output();
    tray.trayer.signal(SIGTERM);
}

// A tray that destroys the window it embedded the icon in as soon as the icon is in it does so while the
// program still sets the icon up and draws it there: the requests on the window that went fail, and the
// program runs on through every such round and docks its icon once a tray keeps it. (GTK reports failed
// checks of its own when the window of an icon it is still animating goes; they do no harm.)
TEST(TrayIcon, AnX11TrayThatDropsTheIconAtOnceLeavesTheProgramRunning) {
    constexpr int DROPS = 30;
    Desktop desktop(false);
    X11Tray tray;
    ASSERT_NO_FATAL_FAILURE(start_x11_tray(desktop, tray, fs::path(VINTREL_DOUBLES_DIR) / "x11_tray.py",
                                           {"--drop", std::to_string(DROPS)}));
    Process p = desktop.start_program({"--hidden"});
    ASSERT_TRUE(eventually([&] { return tray.trayer.output().find("docked") != std::string::npos; }, 60s))
        << p.output() << tray.trayer.output();
    size_t dropped = 0;
    for (size_t at = 0; (at = tray.trayer.output().find("dropped", at)) != std::string::npos; ++at) ++dropped;
    EXPECT_EQ(dropped, size_t{DROPS}) << tray.trayer.output();
    EXPECT_TRUE(eventually([&] { return docked_icons(desktop, p) == 1; })) << p.output();
    EXPECT_TRUE(p.running()) << p.output();

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(40s), 0)) << p.output();
    EXPECT_EQ(p.output().find("X Window System error"), std::string::npos) << p.output();
    tray.trayer.signal(SIGTERM);
}

}  // namespace
