// The application context: everything a program hands the shell about itself, built once before the
// shell exists and read-only afterwards. The program fills it from compiled-in constants; nothing in it
// is read from a file or the environment at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets/assets.hpp"
#include "shell/semver/semver.hpp"

namespace shell::acl {
struct PermissionTables;
}

namespace shell {

// Application settings.
struct AppSettings {
    // Windows the shell would create by itself from configuration; a program that makes its windows in
    // code leaves this empty.
    std::vector<nlohmann::ordered_json> windows;
    // Installs the shell's global page object (window.__SHELL__) in every page.
    bool with_global_api = false;
    // No content security policy is configured by default, for the built program or for development.
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    // Pages' access to local files through the asset protocol: off, with an empty scope.
    bool asset_protocol = false;
};

struct BuildSettings {
    std::string frontend_dist;  // the folder whose files became the asset table, relative to the manifest
};

struct BundleSettings {
    bool active = false;
    std::vector<std::string> icons;         // in order
    std::vector<std::string> external_bin;  // companion programs placed beside the executable, in order
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;  // the version text; PackageInfo holds it parsed
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    // Component settings: component name -> its JSON value, members kept in their written order.
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();

    // The settings of one component, or null when the configuration has none (the component then runs
    // with its own defaults).
    const nlohmann::ordered_json* plugin_config(std::string_view name) const;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A picture as raw pixels: 4 bytes a pixel (red, green, blue, alpha), rows top to bottom.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppContext {
    AppConfig config;
    AssetTable assets;
    // Given to every window that sets no icon of its own.
    std::optional<Icon> default_window_icon;
    std::optional<Icon> app_icon;
    std::optional<Icon> tray_icon;
    PackageInfo package_info;
    // Which page may call which command; null until a program provides its tables.
    std::shared_ptr<const acl::PermissionTables> permissions;
    // Scripts run at the start of every page, in order, after the shell's own.
    std::vector<std::string> page_scripts;
    // The program's commands that take bytes (a raw body) and may also be sent them as a JSON array of
    // byte values: their JSON body is read straight into bytes, within a larger bound than named
    // arguments have.
    std::vector<std::string> byte_array_commands;

    AppContext() = default;
    AppContext(AppContext&&) noexcept = default;
    AppContext& operator=(AppContext&&) noexcept = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
};

}  // namespace shell
