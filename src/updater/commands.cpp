#include "src/updater/commands.hpp"

#include <cerrno>
#include <memory>

#include "shell/base/os_error.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/updater/updater.hpp"
#include "src/server/start.hpp"
#include "src/updater/check.hpp"

namespace vintrel {
namespace {

void run_install(const shell::App& app, shell::Responder& responder) {
    std::optional<AvailableUpdate> update = take_pending(app);
    if (!update) {
        auto checked = check_for_update(app);
        if (!checked.ok()) return responder.reject(checked.error());
        update = take_pending(app);
        if (!update) return responder.reject("no update available");
    }

    // Download and verify while the server keeps running: a failure here leaves it untouched.
    auto package = shell::updater::download(*update);
    if (!package.ok()) return responder.reject("download failed: " + package.error());

    auto stopped = shell::runtime::spawn_blocking([app] { stop_server(app); }).wait();
    if (!stopped.ok()) return responder.reject(stopped.error());
    if (app.exiting()) return responder.reject("install failed: " + shell::os_error_text(ECANCELED));

    // An exit that came meanwhile stops the install (which then removes what it wrote) and is not undone:
    // no restart, and no server started again that nothing would stop.
    auto installed = shell::updater::install(*update, *package);
    if (installed.ok()) {
        if (!app.exiting()) app.restart(shell::updater::installed_program(*update));  // never returns
        return;  // either way the call stays unanswered
    }
    if (!app.exiting()) start_server(app, false);
    responder.reject("install failed: " + installed.error());
}

}  // namespace

void check_update(const shell::App& app, shell::CommandCall& call) {
    shell::runtime::spawn([app, responder = call.responder] {
        auto result = check_for_update(app);
        if (result.ok())
            responder->resolve_raw_json(result->to_json());
        else
            responder->reject(result.error());
    });
}

void install_update(const shell::App& app, shell::CommandCall& call) {
    shell::runtime::spawn([app, responder = call.responder] { run_install(app, *responder); });
}

}  // namespace vintrel
