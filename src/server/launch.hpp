// Starting vintrel-server beside the executable: data directory, fresh server.log, a free RTSP port, the
// fixed argument vector, VINTREL_APP_DIR, and a stdin pipe that only this program holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/base/result.hpp"
#include "src/lib/settings.hpp"
#include "src/server/server_state.hpp"

namespace vintrel {

inline constexpr std::size_t LOG_TAIL_LINES = 15;

// The directory of the running executable (from /proc/self/exe).
shell::Result<std::filesystem::path> executable_dir();

// A TCP port that was free on 127.0.0.1 a moment ago (not reserved).
shell::Result<std::uint16_t> free_local_port();

// The per-user directories come from the shell's paths module; they are passed in as its results.
struct LaunchContext {
    shell::Result<std::filesystem::path> app_data_dir;  // shell::paths::data_dir(identifier)
    shell::Result<std::filesystem::path> app_log_dir;   // shell::paths::log_dir(identifier)
    // Where vintrel-server is looked for and what VINTREL_APP_DIR is set to.
    std::function<shell::Result<std::filesystem::path>()> exe_dir = executable_dir;
};

// "server.log" in the log directory, or nothing when the log directory is unknown.
std::optional<std::filesystem::path> server_log_path(const shell::Result<std::filesystem::path>& app_log_dir);

// Starts the server listening on ":{port}". The result holds the child and the write end of its stdin.
shell::Result<ServerProcess> launch_server(const LaunchContext& context, std::uint16_t port);

// The last `lines` lines of the file joined with line feeds (CR before LF dropped, no final line feed);
// empty when the file cannot be read or those lines are not valid UTF-8. Only the file's end is read (at
// most 1 MiB; a line reaching past that is left out).
std::string server_log_tail(const std::filesystem::path& path, std::size_t lines = LOG_TAIL_LINES);

// A path as text: its bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vintrel
