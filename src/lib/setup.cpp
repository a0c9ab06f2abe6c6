#include "src/lib/setup.hpp"

#include "manifest/context.hpp"
#include "src/awake/awake.hpp"
#include "src/lib/app_settings.hpp"
#include "src/lib/main_window.hpp"
#include "src/server/start.hpp"
#include "src/updater/startup_check.hpp"

namespace vintrel {

shell::Status setup_app(shell::App& app, bool start_hidden) {
    if (auto awake = app.state<Awake>()) awake_set(*awake, load_settings(app).keep_awake);
    auto window = build_main_window(app, "index.html", !start_hidden);
    if (!window.ok()) return std::move(window).take_error();
    start_server(app, !start_hidden);
    if (updates_enabled(app.context().package_info)) start_update_thread(app);
    return {};
}

}  // namespace vintrel
