#include "src/awake/keep_awake.hpp"

#include "shell/base/panic.hpp"
#include "src/awake/awake.hpp"
#include "src/lib/app_settings.hpp"
#include "src/lib/settings.hpp"

namespace vintrel {

bool get_keep_awake(const shell::App& app) { return load_settings(app).keep_awake; }

shell::Status set_keep_awake(const shell::App& app, bool on) {
    shell::Status stored = store_keep_awake(settings_path(app), on);
    if (!stored.ok()) return stored;
    auto awake = app.state<Awake>();
    if (!awake) shell::panic("the keep-awake state is not registered");
    awake_set(*awake, on);
    return {};
}

}  // namespace vintrel
