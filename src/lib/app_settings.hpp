// The settings file as the running program reaches it: through the application's per-user directories.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/core/app.hpp"
#include "src/lib/settings.hpp"

namespace vintrel {

std::optional<std::filesystem::path> settings_path(const shell::App& app);
Settings load_settings(const shell::App& app);

// The port the server's web interface uses: the stored one, or the default for 0.
inline std::uint16_t effective_port(const Settings& s) { return s.port == 0 ? DEFAULT_SERVER_PORT : s.port; }

}  // namespace vintrel
