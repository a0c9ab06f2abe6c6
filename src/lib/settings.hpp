// The settings file settings.json in the per-user config directory: the server's port and the
// keep-awake choice. Nothing is cached: every user reads the file anew when it needs a value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A settings file as read: the record, and the members of keys the program does not know, each as the
// file spells its key and value, in the file's order.
struct SettingsFile {
    struct Member {
        std::string key;    // with its quotes and escapes
        std::string value;  // any JSON value
    };
    Settings values;
    std::vector<Member> other_members;
};

// Strict reading of the file's bytes: one JSON object (members in any order, other keys skipped but
// checked for syntax) or an array [port, keep_awake] of up to two elements. The error says where the
// reading failed: "not valid settings at line L, column C".
shell::Result<SettingsFile> parse_settings_file(std::string_view bytes);
// The same, only the record; nullopt on any failure.
std::optional<Settings> parse_settings(std::string_view bytes);

// The file at `path` read and parsed as a file that others could have placed is: without waiting, only as
// a regular file and up to a bound, following a link. Nothing there (no file, a link to nothing) is
// nullopt; a file that is there but cannot be read (a FIFO, a device, a folder, one far larger than the
// program writes, one it may not read) or parsed is the error "cannot read the settings in PATH: WHY".
shell::Result<std::optional<SettingsFile>> read_settings_file(const std::filesystem::path& path);

// The record of the file at `path`; the default record on any failure (no path, no file, unreadable,
// malformed). A file that is there but cannot be read or parsed is reported in one line on stderr, the
// error of read_settings_file followed by "; the defaults apply"; a missing one is not.
Settings load_settings_at(const std::optional<std::filesystem::path>& path);

// The config directory joined with "settings.json"; nothing when the directory is unknown. Looks at no
// file.
std::optional<std::filesystem::path> settings_path_from(
    const shell::Result<std::filesystem::path>& config_dir);

// Appends the file's text for the record: pretty JSON, two-space indent, `port` then `keep_awake`, no
// final line feed.
void write_settings(const Settings& settings, std::string& out);

// write_settings, then each further member on a line of its own as the file spelled it, before the
// closing brace.
void write_settings_file(const SettingsFile& file, std::string& out);

// Stores the keep-awake choice: keeps the port and the other keys as currently read, writes the whole
// file anew, creating its folder and parents first. A file that is there but cannot be read or parsed is
// left as it is and its error (read_settings_file) is the answer; a missing one is created. The file is
// replaced atomically, so a failed write leaves the previous file as it was, and a symbolic link stays a
// link: the file it names is written, also one that does not exist yet. Errors: "no config directory",
// the reading's, or the OS error's text.
shell::Status store_keep_awake(const std::optional<std::filesystem::path>& path, bool on);

}  // namespace vintrel
