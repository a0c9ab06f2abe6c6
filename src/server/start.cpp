#include "src/server/start.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "shell/core/gui.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/url/url.hpp"
#include "src/lib/app_settings.hpp"
#include "src/lib/main_window.hpp"
#include "src/server/launch.hpp"
#include "src/server/probe.hpp"

namespace vintrel {
namespace {

std::mutex g_timings_mu;
StartTimings g_timings;

StartTimings timings() {
    std::lock_guard lock(g_timings_mu);
    return g_timings;
}

void sleep_on_blocking_pool(std::chrono::milliseconds d) {
    auto handle = shell::runtime::spawn_blocking<bool>([d] {
        shell::runtime::sleep_for(d);
        return true;
    });
    (void)handle.wait();
}

// Registered on first use; a stop registers it too, so that the exit's stop refuses later launches.
std::shared_ptr<LaunchedServers> launched_servers(const shell::App& app) {
    if (auto launched = app.state<LaunchedServers>()) return launched;
    shell::App a = app;
    (void)a.manage_ptr(std::make_shared<LaunchedServers>());
    return app.state<LaunchedServers>();
}

LaunchContext launch_context(const shell::App& app) {
    return LaunchContext{.app_data_dir = app.data_dir(), .app_log_dir = app.log_dir()};
}

// Shows window "main" unless the program is ending by the time the GUI thread gets to it. The exit saves
// the window state after it has stopped the server, which a start may itself be stopping: a window shown
// on the way out would be saved as visible, and the next start, a hidden one too, would open it. An exit
// marks the application as ending before it posts anything to the GUI thread, so a show that runs there
// without seeing the mark came before the exit.
void show_unless_ending(const shell::App& app) {
    shell::App a = app;
    (void)shell::gui::dispatch([a] {
        if (!a.exiting()) show_main_window(a);
    });
}

}  // namespace

std::string base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The port of the latest start, for the GUI thread's users (the tray, a second launch), which must not
// read the settings file there.
struct ServerPort {
    std::mutex mu;
    std::optional<std::uint16_t> port;
};

void remember_server_port(const shell::App& app, std::uint16_t port) {
    auto state = app.state<ServerPort>();
    if (!state) {
        shell::App a = app;
        (void)a.manage_ptr(std::make_shared<ServerPort>());
        state = app.state<ServerPort>();
    }
    if (!state) return;
    std::lock_guard lock(state->mu);
    state->port = port;
}

std::optional<std::uint16_t> server_port(const shell::App& app) {
    auto state = app.state<ServerPort>();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mu);
    return state->port;
}

std::optional<std::string> server_address(const shell::App& app) {
    const auto port = server_port(app);
    if (!port) return std::nullopt;
    return base_address(*port);
}

void set_start_timings_for_testing(const StartTimings& t) {
    std::lock_guard lock(g_timings_mu);
    g_timings = t;
}

std::string status_script(const std::string& message, const std::string& detail, bool error) {
    // Quotes, backslashes and control characters escaped; any other character as it is.
    const std::string array = nlohmann::json::array({message, detail, error})
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "window.setStatus && window.setStatus(..." + array + ")";
}

// The start page's last status: a start page loaded anew (its process ended and it was reloaded) shows
// it again.
struct StartPageStatus {
    std::mutex mu;
    std::string script;
};

std::shared_ptr<StartPageStatus> start_page_status(const shell::App& app) {
    if (auto status = app.state<StartPageStatus>()) return status;
    shell::App a = app;
    (void)a.manage_ptr(std::make_shared<StartPageStatus>());
    return app.state<StartPageStatus>();
}

void set_status(const shell::App& app, const std::string& message, const std::string& detail, bool error) {
    std::string script = status_script(message, detail, error);
    if (auto status = start_page_status(app)) {
        std::lock_guard lock(status->mu);
        status->script = script;
    }
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return;
    (void)window->eval(std::move(script));
}

void show_status_again(const shell::App& app) {
    auto window = app.get_window(MAIN_WINDOW);
    auto status = app.state<StartPageStatus>();
    if (!window || !status) return;
    // Only the start page: the status is the program's to show on its own page, never on another.
    auto shown = window->url();
    if (!shown.ok() || !shown->starts_with(START_PAGE_ORIGIN)) return;
    std::string script;
    {
        std::lock_guard lock(status->mu);
        script = status->script;
    }
    if (!script.empty()) (void)window->eval(std::move(script));
}

void start_server(const shell::App& app, bool show) {
    shell::App task_app = app;
    shell::runtime::spawn([task_app, show] { boot(task_app, show); });
}

void boot(const shell::App& app, bool show) {
    const std::uint16_t port = effective_port(load_settings(app));
    remember_server_port(app, port);
    if (!app.exiting()) set_status(app, STARTING_MESSAGE, "", false);
    auto started = ensure_server(app, port);
    // Once the program is ending nothing is shown and no status is set, whatever the start came to: the
    // exit may be waiting for this very start to stop its server.
    if (app.exiting()) return;
    if (!started.ok()) {
        report_start_failure(app, started.error());
        return;
    }
    // Stopped before it answered, by an exit or by an update's install (which starts a server again
    // itself when the install fails): nothing to show.
    if (*started == StartOutcome::CalledOff) return;
    // The server that answers is the one on the port of this start, whatever the file says by now.
    (void)navigate_main_window(app, base_address(port));
    if (show) show_unless_ending(app);
}

shell::Result<StartOutcome> ensure_server(const shell::App& app, std::uint16_t port) {
    const StartTimings t = timings();
    const std::string base = base_address(port);
    ProbeOutcome first = probe_server(base);
    if (first.kind == ProbeOutcome::Kind::Ours) {
        record_server(app, Adopted{});
        return StartOutcome::Recorded;
    }
    if (first.kind == ProbeOutcome::Kind::Foreign)
        return shell::err("port " + std::to_string(port) + " is in use by another program (" + first.detail +
                          ")");

    // The child is not this task's alone while it starts: a stop takes it from where it is held.
    const auto launched = launched_servers(app);
    const LaunchContext context = launch_context(app);
    auto id = launched->launch([&] { return launch_server(context, port); });
    if (!id.ok()) return std::move(id).take_error();
    if (!id->has_value()) return StartOutcome::CalledOff;  // the program is ending
    const LaunchedServers::Id child = **id;
    const auto deadline = std::chrono::steady_clock::now() + t.start_timeout;
    for (;;) {
        const auto seen = launched->check(child);
        if (seen.kind == LaunchedServers::Seen::Kind::Stopped) return StartOutcome::CalledOff;
        if (seen.kind == LaunchedServers::Seen::Kind::Exited)
            return shell::err("the server exited (" + exit_status_text(seen.wait_status) + ")");
        if (probe_server(base).kind == ProbeOutcome::Kind::Ours) {
            const bool recorded = launched->hand_over(
                child, [&app](ServerProcess process) { record_server(app, ServerSlot(std::move(process))); });
            return recorded ? StartOutcome::Recorded : StartOutcome::CalledOff;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            if (!launched->stop(child, t.stop_timeout)) return StartOutcome::CalledOff;
            return shell::err("the server did not start within 20 seconds");
        }
        sleep_on_blocking_pool(t.poll_interval);
    }
}

shell::Status navigate_main_window(const shell::App& app, const std::string& address) {
    auto target = shell::Url::parse(address);
    if (!target.ok()) return std::move(target).take_error();
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) {
        auto built = build_main_window(app, target->href(), false);
        if (!built.ok()) return std::move(built).take_error();
        return {};
    }
    if (auto shown = window->url(); shown.ok()) {
        auto current = shell::Url::parse(*shown);
        if (current.ok() && current->origin() == target->origin()) return {};
    }
    return window->navigate(target->href());
}

std::string server_log_tail(const shell::App& app) {
    auto path = server_log_path(app.log_dir());
    if (!path) return "";
    return server_log_tail(*path, LOG_TAIL_LINES);
}

void report_start_failure(const shell::App& app, const std::string& error) {
    const StartTimings t = timings();
    const std::string detail = server_log_tail(app);
    const std::string message = "Could not start the Vintrel server: " + error;
    show_unless_ending(app);
    for (auto delay : t.failure_delays) {
        shell::runtime::sleep_for(delay);
        if (app.exiting()) return;
        set_status(app, message, detail, true);
    }
}

void record_server(const shell::App& app, ServerSlot value) {
    if (auto state = app.state<ServerState>()) {
        record_server(*state, std::move(value));
        return;
    }
    // First success: register the state already holding the value, so no stop can find it registered but
    // empty. When another start registered one in the meantime, that one stays as it is and this value is
    // released (a ServerProcess only has its stdin closed).
    shell::App a = app;
    (void)a.manage_ptr(std::make_shared<ServerState>(std::move(value)));
}

void stop_server(const shell::App& app) {
    const auto stop_timeout = timings().stop_timeout;
    // Still starting first: a child being handed over is in ServerState once this returns. Every exit
    // path marks the application as ending before it stops the server.
    launched_servers(app)->stop_all(app.exiting(), stop_timeout);
    auto state = app.state<ServerState>();
    if (!state) return;
    stop_server_state(*state, stop_timeout);
}

}  // namespace vintrel
