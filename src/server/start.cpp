#include "src/server/start.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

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

std::string base_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

void sleep_on_blocking_pool(std::chrono::milliseconds d) {
    auto handle = shell::runtime::spawn_blocking<bool>([d] {
        shell::runtime::sleep_for(d);
        return true;
    });
    (void)handle.wait();
}

LaunchContext launch_context(const shell::App& app) {
    return LaunchContext{.app_data_dir = app.data_dir(), .app_log_dir = app.log_dir()};
}

}  // namespace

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

void set_status(const shell::App& app, const std::string& message, const std::string& detail, bool error) {
    auto window = app.get_window(MAIN_WINDOW);
    if (!window) return;
    (void)window->eval(status_script(message, detail, error));
}

void start_server(const shell::App& app, bool show) {
    shell::App task_app = app;
    shell::runtime::spawn([task_app, show] { boot(task_app, show); });
}

void boot(const shell::App& app, bool show) {
    const std::uint16_t port = effective_port(load_settings(app));
    set_status(app, STARTING_MESSAGE, "", false);
    auto slot = ensure_server(app, port);
    if (!slot.ok()) {
        report_start_failure(app, slot.error());
        return;
    }
    record_server(app, std::move(slot).value());
    // An exit that began while this start waited for its server found nothing to stop; the server must
    // not outlive the program.
    if (app.exiting()) {
        stop_server(app);
        return;
    }
    const std::string address = base_address(effective_port(load_settings(app)));
    (void)navigate_main_window(app, address);
    if (show) show_main_window(app);
}

shell::Result<ServerSlot> ensure_server(const shell::App& app, std::uint16_t port) {
    const StartTimings t = timings();
    const std::string base = base_address(port);
    ProbeOutcome first = probe_server(base);
    if (first.kind == ProbeOutcome::Kind::Ours) return ServerSlot(Adopted{});
    if (first.kind == ProbeOutcome::Kind::Foreign)
        return shell::err("port " + std::to_string(port) + " is in use by another program (" + first.detail +
                          ")");

    auto launched = launch_server(launch_context(app), port);
    if (!launched.ok()) return std::move(launched).take_error();
    ServerProcess process = std::move(launched).value();
    const auto deadline = std::chrono::steady_clock::now() + t.start_timeout;
    for (;;) {
        if (auto exited = process.try_wait(); exited.ok() && exited->has_value()) {
            return shell::err("the server exited (" + exit_status_text(**exited) + ")");
        }
        if (probe_server(base).kind == ProbeOutcome::Kind::Ours) return ServerSlot(std::move(process));
        if (std::chrono::steady_clock::now() > deadline) {
            stop_server_child(process, t.stop_timeout);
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
    show_main_window(app);
    for (auto delay : t.failure_delays) {
        shell::runtime::sleep_for(delay);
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
    auto state = app.state<ServerState>();
    if (!state) return;
    stop_server_state(*state, timings().stop_timeout);
}

}  // namespace vintrel
