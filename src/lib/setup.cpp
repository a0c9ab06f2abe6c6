/*
 * Builds the tray icon and menu, then brings the app up in a fixed order. tray_icon_sizes turns
 * the decoded small icon and the large PNG into one picture per entry of TRAY_ICON_SIZES.
 * setup_app creates the menu items and stores the autostart and update items as managed state
 * before the tray is built. It then applies keep-awake from the loaded settings, creates the main
 * window, starts the server and, when updates are enabled, the update thread. A failure up to the
 * window returns its error at once.
 */
#include "src/lib/setup.hpp"

#include "manifest/context.hpp"
#include "shell/tray/tray.hpp"
#include "src/awake/awake.hpp"
#include "src/lib/app_settings.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/tray.hpp"
#include "src/lib/tray_items.hpp"
#include "src/server/start.hpp"
#include "src/updater/startup_check.hpp"

namespace vintrel {

namespace {

// The sizes a tray host picks from (16 to 22 on most panels, twice that and more at scale 2).
constexpr int TRAY_ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128};

// The icon at each of those sizes, each made from the smallest picture of the project's icons that is at
// least as large: they are drawn for 32 and 128 pixels.
std::vector<shell::tray::Image> tray_icon_sizes(const shell::tray::Image& small) {
    std::vector<shell::tray::Image> out;
    auto large = shell::tray::decode_image(tray_icon_large_png());
    for (int size : TRAY_ICON_SIZES) {
        // The small picture serves every size up to its width, and every size when the large one
        // failed to decode; with a 32-wide small icon, 16 to 32 come from it and 48, 64 and 128
        // are scaled from the large one.
        const shell::tray::Image* from = size <= small.width || !large.ok() ? &small : &*large;
        // An exact match is copied unscaled; a size whose scaling fails is dropped, so the result
        // may hold fewer than seven pictures.
        if (from->width == size && from->height == size) {
            out.push_back(*from);
        } else if (auto scaled = shell::tray::scale_image(*from, size, size); scaled.ok()) {
            out.push_back(std::move(*scaled));
        }
    }
    return out;
}

}  // namespace

shell::Status setup_app(shell::App& app, bool start_hidden) {
    using shell::tray::MenuItem;
    using shell::tray::MenuItemKind;
    shell::App own = app;

    MenuItem open = MenuItem::create("open", MenuItemKind::Normal, "Open Vintrel");
    MenuItem live = MenuItem::create("live", MenuItemKind::Normal, "Live");
    MenuItem cameras = MenuItem::create("cameras", MenuItemKind::Normal, "Cameras");
    MenuItem recordings = MenuItem::create("recordings", MenuItemKind::Normal, "Recordings");
    MenuItem logs = MenuItem::create("logs", MenuItemKind::Normal, "Logs");
    MenuItem browser = MenuItem::create("browser", MenuItemKind::Normal, "Open in browser");
    MenuItem update = MenuItem::create("update", MenuItemKind::Normal, "Check for updates\u2026");
    // The check mark starts from autostart_enabled, where a failed lookup counts as unchecked.
    MenuItem autostart =
        MenuItem::create("autostart", MenuItemKind::Check, "Start at login", true, autostart_enabled(own));
    MenuItem quit = MenuItem::create("quit", MenuItemKind::Normal, "Quit Vintrel");
    MenuItem sep1 = MenuItem::create("", MenuItemKind::Separator, "");
    MenuItem sep2 = MenuItem::create("", MenuItemKind::Separator, "");
    MenuItem sep3 = MenuItem::create("", MenuItemKind::Separator, "");

    auto menu = shell::tray::Menu::create(
        {open, sep1, live, cameras, recordings, logs, sep2, browser, autostart, sep3, update, quit});
    if (!menu.ok()) return std::move(menu).take_error();

    auto image = shell::tray::decode_image(tray_icon_png());
    if (!image.ok()) return std::move(image).take_error();

    // Stored by type before the tray exists and before the update thread starts, since both the
    // toggle and the update check look these items up.
    own.manage(TrayAutostartItem{autostart});
    own.manage(TrayUpdateItem{update});

    auto tray = shell::tray::TrayIconBuilder(TRAY_ID)
                    .icon_sizes(tray_icon_sizes(*image))
                    .icon(std::move(*image))
                    .icon_as_template(true)
                    .tooltip("Vintrel")
                    .menu(*menu)
                    .menu_on_left_click(false)
                    .on_menu_event(handle_tray_menu_event)
                    .on_tray_icon_event(handle_tray_icon_event)
                    .build(own);
    if (!tray.ok()) return std::move(tray).take_error();

    // Keep-awake is applied only when Awake state is managed; otherwise this step is skipped
    // without error.
    if (auto awake = own.state<Awake>()) awake_set(*awake, load_settings(own).keep_awake);

    // The window's visibility and the server start both follow start_hidden.
    auto window = build_main_window(own, "index.html", !start_hidden);
    if (!window.ok()) return std::move(window).take_error();

    start_server(own, !start_hidden);
    if (updates_enabled(own.context().package_info)) start_update_thread(own);
    return {};
}

}  // namespace vintrel
