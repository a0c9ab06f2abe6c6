/*
 * Turns the compiled-in JSON configuration and the embedded files into an application context.
 * read_config copies the required keys into an AppConfig through ordered_json's at/get, which
 * throw on a missing key or a wrong type. app_context_from_json catches those throws, adds the
 * package fields and a parsed semantic version, and returns an error result instead.
 * build_app_context sends the embedded configuration text down the same path and panics on
 * failure, while the icon and asset accessors only wrap the embedded data.
 */
#include "manifest/context.hpp"

#include <string>
#include <utility>

#include "manifest/embedded.hpp"
#include "shell/base/panic.hpp"

namespace vintrel {
namespace {

using Json = nlohmann::ordered_json;

// Converts a JSON list into strings; an item that is not a string throws a JSON type error, which
// the catch in app_context_from_json turns into an error result.
std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

// Reads the configuration; a missing key or a value of the wrong type throws, caught by the caller.
shell::AppConfig read_config(const Json& doc) {
    shell::AppConfig config;
    config.product_name = doc.at("product_name").get<std::string>();
    config.main_binary_name = doc.at("main_binary_name").get<std::string>();
    config.version = doc.at("version").get<std::string>();
    config.identifier = doc.at("identifier").get<std::string>();

    const Json& app = doc.at("app");
    // at() requires the windows key even when the list is empty; entries are appended in their
    // configured order.
    for (const auto& window : app.at("windows")) config.app.windows.push_back(window);
    config.app.with_global_api = app.at("with_global_api").get<bool>();

    config.build.frontend_dist = doc.at("build").at("frontend_dist").get<std::string>();

    const Json& bundle = doc.at("bundle");
    config.bundle.active = bundle.at("active").get<bool>();
    config.bundle.icons = strings(bundle.at("icons"));
    config.bundle.external_bin = strings(bundle.at("external_bin"));

    const Json& plugins = doc.at("plugins");
    (void)plugins.get_ref<const Json::object_t&>();  // throws unless an object
    // Stores the whole plugins object; the settings of each component inside it are not checked
    // here.
    config.plugins = plugins;
    return config;
}

}  // namespace

shell::AssetTable embedded_assets() { return shell::AssetTable(embedded::ui_assets()); }

shell::Icon default_window_icon() {
    const auto rgba = embedded::icon_rgba();
    // Copies the embedded RGBA span into the icon's own byte vector: for the 32x32 picture that is
    // 32*32*4 = 4096 bytes.
    return shell::Icon{{rgba.begin(), rgba.end()}, embedded::icon_width(), embedded::icon_height()};
}

std::span<const std::uint8_t> tray_icon_png() { return embedded::icon_png(); }
std::span<const std::uint8_t> tray_icon_large_png() { return embedded::large::icon_png(); }

shell::Result<shell::AppContext> app_context_from_json(std::string_view config_json,
                                                       shell::AssetTable assets) {
    shell::AppConfig config;
    shell::PackageInfo package;
    // Only nlohmann JSON exceptions are caught, so unparseable text, a missing key or a wrong type
    // becomes an error result rather than escaping.
    try {
        const Json doc = Json::parse(config_json);
        config = read_config(doc);

        // The package section is looked up before the version is checked, so a missing package key
        // is reported as invalid configuration even when the version is also bad.
        const Json& pkg = doc.at("package");
        package.name = config.product_name;
        auto version = shell::Version::parse(config.version);
        // A version that does not parse returns here with the parser's message, and the context is
        // never built; the tests check a leading-zero component and a 'v' prefix.
        if (!version) return shell::err("invalid version \"" + config.version + "\": " + version.error());
        package.version = std::move(*version);
        package.authors = pkg.at("authors").get<std::string>();
        package.description = pkg.at("description").get<std::string>();
        package.package_name = pkg.at("name").get<std::string>();
    } catch (const Json::exception& e) {
        return shell::err(std::string("invalid configuration: ") + e.what());
    }

    shell::AppContext ctx;
    ctx.config = std::move(config);
    ctx.assets = std::move(assets);
    // The window icon always comes from the embedded picture, never from the configuration.
    ctx.default_window_icon = default_window_icon();
    ctx.package_info = std::move(package);
    // The permission tables, the commands that take bytes (the dispatch table says which) and the
    // component page scripts are added by their owners.
    return ctx;
}

shell::AppContext build_app_context(shell::AssetTable assets) {
    auto ctx = app_context_from_json(embedded::config_json(), std::move(assets));
    // Ends only the context thread, which reports it; run then says that the context failed and exits.
    if (!ctx) shell::panic("cannot build the application context: " + ctx.error());
    // Reached only when the result holds a value, because the panic above does not come back here.
    return std::move(*ctx);
}

bool updates_enabled(const shell::PackageInfo& info) {
    const auto& v = info.version;
    // Any nonzero component enables updates: 0.0.1 is on, while 0.0.0 and 0.0.0-rc.1 are both off
    // because the pre-release part is ignored.
    return v.major != 0 || v.minor != 0 || v.patch != 0;
}

}  // namespace vintrel
