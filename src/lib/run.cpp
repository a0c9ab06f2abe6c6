/*
 * Starts the program and owns its thread for the rest of the run. run() blocks the exit signals
 * for the engine's processes, registers the shell's components, managed state, command handler and
 * setup, then builds the generated context on a joinable thread and waits for it. It then builds
 * the application, installs the exit-signal watch and hands the thread to the loop.
 * handle_run_event stops the server when the loop reports Exit. The watch is installed after the
 * app exists, since it keeps a copy of it, and before the loop starts, which dispatches its GLib
 * sources.
 */
#include "src/lib/run.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/base/panic.hpp"
#include "shell/components/autostart.hpp"
#include "shell/components/dialog.hpp"
#include "shell/components/fs.hpp"
#include "shell/components/notification.hpp"
#include "shell/components/single_instance.hpp"
#include "shell/components/updater.hpp"
#include "shell/components/window_state.hpp"
#include "shell/core/engine_signals.hpp"
#include "shell/runtime/thread.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/tray.hpp"
#include "src/server/start.hpp"
#include "src/updater/pending.hpp"

namespace vintrel {
namespace {

// Stack size for the context-builder thread. The generated context is built there rather than on
// this thread.
constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
constexpr int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// True only when the query succeeds and the disposition is SIG_IGN. If sigaction fails, the signal
// counts as not ignored, so it is still watched.
bool ignored_at_start(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

bool scan_hidden_in_cmdline() {
    for (const auto& arg : shell::process_arguments())
        if (arg == "--hidden") return true;
    return false;
}

void handle_run_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Exit) stop_server(app);
}

void watch_exit_signals(const shell::App& app) {
    struct Watch {
        shell::App app;
        std::vector<std::pair<int, guint>> sources;  // signal, source
    };
    auto* watch = new Watch{app, {}};  // lives as long as the process
    for (int sig : EXIT_SIGNALS) {
        if (ignored_at_start(sig)) continue;
        const guint id = g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                // The Watch is never freed, so this pointer stays valid for every signal source
                // that holds it.
                auto* w = static_cast<Watch*>(data);
                // With the default action back, a second signal ends the process even while the loop is
                // blocked.
                for (auto [signal_number, source] : w->sources) {
                    g_source_remove(source);
                    std::signal(signal_number, SIG_DFL);
                }
                w->sources.clear();
                spawn_quit_worker(w->app);
                return G_SOURCE_CONTINUE;  // already removed above
            },
            watch);
        // Every source id is kept so that the first signal to arrive can remove them all, its own
        // included.
        watch->sources.emplace_back(sig, id);
    }
}

void run() {
    // Before GTK, the engine or any thread of the program exists: the engine's processes, and every
    // thread that could start one, inherit the block.
    if (auto kept = shell::keep_signals_from_engine_processes({SIGTERM, SIGINT, SIGHUP}); !kept.ok())
        shell::fatal("unable to keep the exit signals from the web engine's processes: " + kept.error());
    // Read before the builder is set up, so the setup closure captures a plain bool rather than
    // the arguments.
    const bool start_hidden = scan_hidden_in_cmdline();

    shell::Builder builder;
    builder.plugin(shell::components::make_single_instance(on_second_instance))
        .plugin(shell::components::make_window_state())
        .plugin(shell::components::make_autostart({"--hidden"}))
        .plugin(shell::components::make_dialog())
        .plugin(shell::components::make_fs())
        .plugin(shell::components::make_updater())
        .plugin(shell::components::make_notification());
    builder.manage_ptr(std::make_shared<Pending>());
    builder.manage_ptr(std::make_shared<Awake>());
    builder.invoke_handler(invoke_dispatch);
    builder.setup([start_hidden](shell::App& app) { return setup_app(app, start_hidden); });

    std::optional<shell::AppContext> context;
    // context is captured by reference. It is read only after join(), so the thread's write has
    // finished by then.
    auto thread = shell::spawn_joinable_thread("context-builder", CONTEXT_THREAD_STACK, [&context] {
        shell::AppContext built = build_app_context(embedded_assets());
        built.permissions = build_permission_tables();
        built.byte_array_commands = byte_array_commands();
        context.emplace(std::move(built));
    });
    if (!thread.ok()) shell::fatal("unable to create thread with 8MiB stack: " + thread.error());
    // A failed join, or a thread that ended without filling context, exits with status 101 instead
    // of going on without a context.
    if (!thread->join().ok() || !context) {
        std::fprintf(stderr, "creating the generated application context failed\n");
        std::exit(101);
    }

    // The context is moved out of the optional and is not used afterwards.
    auto app = builder.build(std::move(*context));
    if (!app.ok()) shell::fatal("error while building the Vintrel desktop app: " + app.error());
    watch_exit_signals(*app);
    shell::run(*app, handle_run_event);
}

}  // namespace vintrel
