// The tray: its menu choices and pointer events, the LAN address the browser item opens, the start-at-
// login toggle and the Quit worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shell/core/app.hpp"

namespace vintrel {

inline constexpr const char* TRAY_ID = "tray";

void handle_tray_menu_event(shell::App& app, const std::string& id);
void handle_tray_icon_event(shell::App& app, const shell::RunEvent::TrayIconEvent& event);

// "location.hash = '#/ROUTE'"
std::string route_script(const std::string& route);
// Shows the main window, then sends its page to the route.
void navigate_to_route(const shell::App& app, const std::string& route);

// The source address the system would use towards the LAN, found by connecting a datagram socket (no
// packet is sent); nothing when there is no route or only loopback.
std::optional<std::string> find_lan_address();
// "http://ADDRESS:PORT"
std::string lan_web_address(const std::string& address, std::uint16_t port);
// Opens the web interface under the LAN address (or 127.0.0.1) and the running server's port in the
// default browser via xdg-open, from a task; returns at once.
void open_in_browser(const shell::App& app);

// Whether the login entry exists; a failure counts as no.
bool autostart_enabled(const shell::App& app);
// Switches start at login: the new state, or the old one when the switch failed.
bool switch_autostart(const shell::App& app);
// switch_autostart in a task (clicks in their order), then sets the tray item's mark to what it gave;
// returns at once.
void toggle_autostart(const shell::App& app);

// Stops the server on a thread of its own, then ends the program with status 0.
void spawn_quit_worker(const shell::App& app);
void quit_worker(shell::App app);

}  // namespace vintrel
