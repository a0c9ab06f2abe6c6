// The server start task: probe the configured port, adopt a server of ours or start one, wait until it
// answers, then show its web interface in window "main"; on failure tell the user on the start page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "src/server/server_state.hpp"

namespace vintrel {

inline constexpr const char* STARTING_MESSAGE = "Starting the Vintrel server\u2026";

// The deadlines of a start. Tests shorten them; the program keeps these values.
struct StartTimings {
    std::chrono::milliseconds start_timeout{20000};
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds stop_timeout{SERVER_STOP_TIMEOUT};
    std::chrono::milliseconds failure_delays[3]{std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(1500)};
};
void set_start_timings_for_testing(const StartTimings& timings);

// "http://127.0.0.1:PORT", the address of the server's web interface.
std::string base_address(std::uint16_t port);
// The port the latest start task took for the server (from the settings as they were at its start), kept
// in the application's state: the address the running server answers at, whatever the file says since.
// Nothing before a start task has begun. Reads no file.
std::optional<std::uint16_t> server_port(const shell::App& app);
// Keeps the port of a start (the start task does, at its beginning).
void remember_server_port(const shell::App& app, std::uint16_t port);
// base_address of server_port.
std::optional<std::string> server_address(const shell::App& app);

// Spawns the start task, detached; returns at once. show asks it to show the main window when done.
void start_server(const shell::App& app, bool show);
// The task itself, run to its end on the calling thread.
void boot(const shell::App& app, bool show);
// How a start that did not fail ended.
enum class StartOutcome {
    Recorded,   // a server of ours answers and is recorded in ServerState (adopted or launched)
    CalledOff,  // a stop (an exit, the update's install) took the launched server before it answered
};
// Adopts a server of ours or launches one and waits for it to answer, then records it. The launched child
// is held in LaunchedServers until it is recorded, where every stop reaches it.
shell::Result<StartOutcome> ensure_server(const shell::App& app, std::uint16_t port);
shell::Status navigate_main_window(const shell::App& app, const std::string& address);
void report_start_failure(const shell::App& app, const std::string& error);
std::string server_log_tail(const shell::App& app);

// Stores a start result in the managed ServerState, registering it on the first success.
void record_server(const shell::App& app, ServerSlot value);
// Stops a server the program started, one still starting included; an adopted server, or none, is left
// alone. Once the application is ending, start tasks launch no further server.
void stop_server(const shell::App& app);

// Writes onto the start page through its window.setStatus; never fails.
void set_status(const shell::App& app, const std::string& message, const std::string& detail, bool error);
// Writes the last status again when window "main" shows the start page: a start page that loaded anew.
void show_status_again(const shell::App& app);
std::string status_script(const std::string& message, const std::string& detail, bool error);

}  // namespace vintrel
