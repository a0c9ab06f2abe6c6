// The real program in a session with a tray host: the menu it exports, and what each entry does as seen
// from outside (the window, the login entry, the browser launch, the exit).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;
using namespace std::chrono_literals;

namespace {

// IPv4 addresses of the machine's interfaces, loopback left out.
std::set<std::string> lan_interface_addresses() {
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.insert(text);
    }
    freeifaddrs(list);
    return out;
}

// Whether the kernel's IPv4 routing table has a default route.
bool has_default_route() {
    std::istringstream table(read_text("/proc/net/route"));
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000") return true;
    }
    return false;
}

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
    ASSERT_TRUE(eventually([&] { return read_text(desktop.xdg_open_record()).ends_with("\n"); }))
        << p.output();
    // The address is judged by what the machine has, not by the program's own search: one of its
    // interfaces' IPv4 addresses other than loopback, or 127.0.0.1 when it has no route out.
    const std::string url = read_text(desktop.xdg_open_record());
    const std::string suffix = ":" + std::to_string(desktop.port()) + "\n";
    ASSERT_TRUE(url.starts_with("http://") && url.ends_with(suffix)) << url;
    const std::string address = url.substr(7, url.size() - 7 - suffix.size());
    const std::set<std::string> own = lan_interface_addresses();
    if (address == "127.0.0.1")
        EXPECT_FALSE(has_default_route()) << "interfaces: " << ::testing::PrintToString(own);
    else
        EXPECT_TRUE(own.count(address)) << address << " is none of " << ::testing::PrintToString(own);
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
