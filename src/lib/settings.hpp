// The settings file settings.json in the per-user config directory: the server's port and the
// keep-awake choice. Nothing is cached: every user reads the file anew when it needs a value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/result.hpp"

namespace vintrel {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 8383;

struct Settings {
    // 0 stands for DEFAULT_SERVER_PORT; readers that need a port replace it themselves, and 0 is what
    // gets written back.
    std::uint16_t port = 0;
    bool keep_awake = false;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Strict reading of the file's bytes: one JSON object (members in any order, other keys skipped but
// checked for syntax) or an array [port, keep_awake] of up to two elements. nullopt on any failure.
std::optional<Settings> parse_settings(std::string_view bytes);

// The file at `path` read and parsed; the default record on any failure (no path, no file, unreadable,
// malformed). It is read as a file that others could have placed is: without waiting, only as a regular
// file and up to a bound, following a link. A file that is there but cannot be read (a FIFO, a device, a
// folder, one far larger than the program writes) is reported in one line on stderr; a missing or
// malformed one is not.
Settings load_settings_at(const std::optional<std::filesystem::path>& path);

// The config directory joined with "settings.json"; nothing when the directory is unknown. Looks at no
// file.
std::optional<std::filesystem::path> settings_path_from(
    const shell::Result<std::filesystem::path>& config_dir);

// Appends the file's text for the record: pretty JSON, two-space indent, `port` then `keep_awake`, no
// final line feed.
void write_settings(const Settings& settings, std::string& out);

// Stores the keep-awake choice: keeps the port as currently read, writes the whole file anew (other keys
// are dropped), creating its folder and parents first. The file is replaced atomically, so a failed
// write leaves the previous file as it was. Errors: "no config directory", or the OS error's text.
shell::Status store_keep_awake(const std::optional<std::filesystem::path>& path, bool on);

}  // namespace vintrel
