/*
 * Resolves per-user application directories: HOME, else the password database, gives the home
 * directory, and each XDG variable overrides its home-relative default. The config, data and cache
 * folders share one base lookup, the runtime folder falls back to the cache folder, and the log
 * folder builds on the data folder. Any failure to find a home is passed up unchanged.
 */
#include "shell/paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace shell::paths {
namespace {

constexpr const char* kUnknownPath = "unknown path";

// Starts with the sysconf size hint, or 1024 bytes without one, and doubles the buffer on each
// ERANGE.
std::optional<std::filesystem::path> home_from_passwd() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
        // Growth stops once the buffer reaches 1 MiB; an ERANGE at that size then yields nullopt.
        if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

// The base directory named by an XDG variable when it holds an absolute path; a relative or empty value
// is ignored, as the XDG base directory rules require.
Result<std::filesystem::path> xdg_base(const char* variable, const char* home_relative) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto home = home_dir();
    if (!home.ok()) return home;
    return *home / home_relative;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
    // An empty HOME counts as unset, so the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    if (auto from_db = home_from_passwd()) return *from_db;
    return err(kUnknownPath);
}

Result<std::filesystem::path> config_dir(std::string_view identifier) {
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base.ok()) return base;
    return *base / identifier;
}

Result<std::filesystem::path> data_dir(std::string_view identifier) {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base.ok()) return base;
    return *base / identifier;
}

Result<std::filesystem::path> cache_dir(std::string_view identifier) {
    auto base = xdg_base("XDG_CACHE_HOME", ".cache");
    if (!base.ok()) return base;
    return *base / identifier;
}

Result<std::filesystem::path> runtime_dir(std::string_view identifier) {
    // A relative or empty value defers to cache_dir, which applies its own XDG_CACHE_HOME or HOME
    // rule.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/')
        return std::filesystem::path(value) / identifier;
    return cache_dir(identifier);
}

Result<std::filesystem::path> log_dir(std::string_view identifier) {
    // For example, HOME=/h with no XDG_DATA_HOME and "app.id" gives /h/.local/share/app.id/logs.
    auto data = data_dir(identifier);
    if (!data.ok()) return data;
    return *data / "logs";
}

}  // namespace shell::paths
