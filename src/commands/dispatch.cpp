#include "src/commands/dispatch.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/args.hpp"
#include "shell/runtime/ordered.hpp"
#include "shell/runtime/runtime.hpp"
#include "src/awake/keep_awake.hpp"
#include "src/commands/links.hpp"
#include "src/commands/save_download.hpp"
#include "src/notify/notify.hpp"
#include "src/updater/commands.hpp"

namespace vintrel {
namespace {

namespace args = shell::args;
using Handler = void (*)(const shell::App&, shell::CommandCall&);

// Where a command runs. The dispatcher runs on the GUI thread, so only short work that touches no disk
// runs there (a handler may also start tasks of its own and answer from them); a command that waits (a
// dialog, D-Bus) is moved into a detached task whole, and the page's call stays pending until it answers.
// The commands of the settings file run in a task too, one after another in the order of their calls, so
// that a read after a write sees it.
enum class Runs { OnGuiThread, InTask, InSettingsOrder };

// What a command's body may be besides named JSON arguments. A command that takes bytes gets a raw body
// as it is, and may also be sent its bytes as a JSON array of byte values, which the shell reads straight
// into bytes within a larger bound than named arguments have.
enum class Takes { Arguments, Bytes };

struct Command {
    std::string_view name;
    Runs runs;
    Handler handler;
    Takes takes = Takes::Arguments;
};

void answer(shell::CommandCall& call, const shell::Status& outcome) {
    if (outcome.ok()) {
        call.responder->resolve(nullptr);
    } else {
        call.responder->reject(outcome.error());
    }
}

void open_url_command(const shell::App&, shell::CommandCall& call) {
    auto url = args::required_text(call, "url");
    if (!url.ok()) return call.responder->reject(url.error());
    answer(call, open_url(*url));
}

void reveal_file_command(const shell::App&, shell::CommandCall& call) {
    auto root = args::required_text(call, "root");
    if (!root.ok()) return call.responder->reject(root.error());
    auto rel = args::required_text(call, "rel");
    if (!rel.ok()) return call.responder->reject(rel.error());
    answer(call, reveal_file(*root, *rel));
}

void get_keep_awake_command(const shell::App& app, shell::CommandCall& call) {
    call.responder->resolve(get_keep_awake(app));
}

void set_keep_awake_command(const shell::App& app, shell::CommandCall& call) {
    auto on = args::required_bool(call, "on");
    if (!on.ok()) return call.responder->reject(on.error());
    answer(call, set_keep_awake(app, *on));
}

// The program's ten page commands, their arguments read by the handlers above and in their own files.
constexpr std::array<Command, 10> kCommands{{
    {"open_url", Runs::OnGuiThread, open_url_command},
    {"reveal_file", Runs::OnGuiThread, reveal_file_command},
    {"get_keep_awake", Runs::InSettingsOrder, get_keep_awake_command},
    {"set_keep_awake", Runs::InSettingsOrder, set_keep_awake_command},
    {"notify_show", Runs::OnGuiThread, notify_show},
    {"open_notification_settings", Runs::OnGuiThread, open_notification_settings},
    {"notify_permission", Runs::InTask, notify_permission},
    {"save_download", Runs::InTask, save_download, Takes::Bytes},
    {"check_update", Runs::OnGuiThread, check_update},      // starts its own task
    {"install_update", Runs::OnGuiThread, install_update},  // starts its own task
}};

// One order for every application of the process: they share the file.
shell::runtime::OrderedTasks& settings_order() {
    static auto* order = new shell::runtime::OrderedTasks;
    return *order;
}

}  // namespace

std::vector<std::string> byte_array_commands() {
    std::vector<std::string> names;
    for (const Command& command : kCommands)
        if (command.takes == Takes::Bytes) names.emplace_back(command.name);
    return names;
}

bool invoke_dispatch(shell::App& app, shell::CommandCall& call) {
    for (const Command& command : kCommands) {
        if (command.name != call.command) continue;
        if (command.runs == Runs::OnGuiThread) {
            command.handler(app, call);
            return true;
        }
        // The whole call moves into the task.
        auto owned = std::make_shared<shell::CommandCall>(std::move(call));
        auto task = [app, owned, handler = command.handler] { handler(app, *owned); };
        if (command.runs == Runs::InSettingsOrder) {
            settings_order().post(std::move(task));
        } else {
            shell::runtime::spawn(std::move(task));
        }
        return true;
    }
    return false;
}

}  // namespace vintrel
