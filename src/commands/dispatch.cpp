#include "src/commands/dispatch.hpp"

#include <memory>

#include "shell/core/args.hpp"
#include "shell/runtime/runtime.hpp"
#include "src/awake/keep_awake.hpp"
#include "src/commands/links.hpp"
#include "src/commands/save_download.hpp"
#include "src/notify/notify.hpp"
#include "src/updater/commands.hpp"

namespace vintrel {
namespace {

void answer(shell::CommandCall& call, const shell::Status& outcome) {
    if (outcome.ok()) {
        call.responder->resolve(nullptr);
    } else {
        call.responder->reject(outcome.error());
    }
}

// Moves the whole call into a detached task running `body`; the page's call stays pending until the
// task answers.
void spawn_command(const shell::App& app, shell::CommandCall& call,
                   void (*body)(const shell::App&, shell::CommandCall&)) {
    auto owned = std::make_shared<shell::CommandCall>(std::move(call));
    shell::runtime::spawn([app, owned, body] { body(app, *owned); });
}

}  // namespace

bool invoke_dispatch(shell::App& app, shell::CommandCall& call) {
    const std::string& name = call.command;
    namespace args = shell::args;
    if (name == "open_url") {
        auto url = args::required_text(call, "url");
        if (!url.ok()) {
            call.responder->reject(url.error());
        } else {
            answer(call, open_url(*url));
        }
    } else if (name == "reveal_file") {
        auto root = args::required_text(call, "root");
        if (!root.ok()) {
            call.responder->reject(root.error());
            return true;
        }
        auto rel = args::required_text(call, "rel");
        if (!rel.ok()) {
            call.responder->reject(rel.error());
            return true;
        }
        answer(call, reveal_file(*root, *rel));
    } else if (name == "get_keep_awake") {
        call.responder->resolve(get_keep_awake(app));
    } else if (name == "set_keep_awake") {
        auto on = args::required_bool(call, "on");
        if (!on.ok()) {
            call.responder->reject(on.error());
        } else {
            answer(call, set_keep_awake(app, *on));
        }
    } else if (name == "notify_show") {
        notify_show(app, call);
    } else if (name == "open_notification_settings") {
        open_notification_settings(app, call);
    } else if (name == "notify_permission") {
        spawn_command(app, call, notify_permission);
    } else if (name == "save_download") {
        spawn_command(app, call, save_download);
    } else if (name == "check_update") {
        // The update commands start their own detached tasks and return at once.
        check_update(app, call);
    } else if (name == "install_update") {
        install_update(app, call);
    } else {
        return false;
    }
    return true;
}

}  // namespace vintrel
