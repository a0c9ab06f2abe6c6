#include "src/lib/app_settings.hpp"

namespace vintrel {

std::optional<std::filesystem::path> settings_path(const shell::App& app) {
    return settings_path_from(app.config_dir());
}

Settings load_settings(const shell::App& app) { return load_settings_at(settings_path(app)); }

}  // namespace vintrel
