#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "shell/base/glib.hpp"
#include "shell/base/os_error.hpp"
#include "shell/base/panic.hpp"
#include "shell/core/builtin_components.hpp"
#include "shell/core/display.hpp"
#include "shell/core/engine_signals.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/paths/paths.hpp"

extern char** environ;

namespace shell {
namespace {

std::string make_invoke_key() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("failed to read the operating system's random source: " + last_os_error_text());
        }
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

void deliver(const std::shared_ptr<AppInner>& owner, const RunEvent& event) {
    AppInner& inner = *owner;
    App app(owner);
    for (auto& c : inner.components) c->on_event(app, event);
    std::vector<RunHandler> listeners;
    {
        std::lock_guard lock(inner.listeners_mu);
        listeners = inner.listeners;
    }
    for (auto& l : listeners) l(app, event);
    if (inner.run_handler) inner.run_handler(app, event);
}

// The program's own file, read at start: an update that replaces it (a package manager renames the new
// file over the old one) leaves the running process's link pointing at "PATH (deleted)", while PATH
// itself now holds the new version, which is what a restart must run.
std::string executable_at_start() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string exe(buf, static_cast<size_t>(n));
    constexpr std::string_view DELETED = " (deleted)";
    if (exe.ends_with(DELETED)) exe.resize(exe.size() - DELETED.size());
    return exe;
}

// Starts the program anew with the arguments it was started with, less the program name. Does not wait.
void spawn_restart(AppInner& inner) {
    std::string exe;
    {
        std::lock_guard lock(inner.restart_mu);
        exe = inner.restart_program.empty() ? inner.executable : inner.restart_program;
    }
    if (exe.empty()) {
        std::fprintf(stderr, "failed to restart: the program's own file is unknown\n");
        return;
    }
    std::vector<std::string> args{exe};
    for (size_t i = 1; i < inner.argv.size(); ++i) args.push_back(inner.argv[i]);
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // The new instance starts with the signals blocked that this one was started with, not with those
    // this one keeps from the web engine's processes.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    const sigset_t mask = signal_mask_at_start();
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, cargs.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "failed to restart %s: %s\n", exe.c_str(), os_error_text(rc).c_str());
    }
}

[[noreturn]] void finish_process(AppInner& inner, int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (inner.restart_requested.load()) {
        spawn_restart(inner);
        std::_Exit(0);
    }
    std::_Exit(code);
}

// For a thread that finds another one already ending the process.
[[noreturn]] void wait_for_the_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The exit: Exit goes to the components, the listeners (the tray takes its icon away) and the run handler,
// then the windows are released and the process ends or restarts. It runs once, on whichever thread gets
// there first: the GUI thread when its loop has ended, a worker whose exit request found the loop gone,
// or the GUI thread again when the display went away. A thread that comes later waits for the first to
// end the process, so nothing is cleaned up twice and no restart is started twice.
[[noreturn]] void end_process(const std::shared_ptr<AppInner>& inner, int code, bool display_lost) {
    if (inner->exit_started.exchange(true)) wait_for_the_end();
    inner->exiting = true;
    const bool owns_gtk = gui::is_gui_thread();
    gui::mark_loop_gone();
    RunEvent ev{RunEvent::Kind::Exit};
    ev.exit_code = code;
    ev.display_lost = display_lost;
    deliver(inner, ev);
    // Off the GUI thread the windows cannot be touched, nor without a display; the end of the process
    // releases them.
    if (owns_gtk && !display_lost) destroy_all_windows(*inner);
    finish_process(*inner, code);
}

// The kernel holds a new program's arguments and environment together to three quarters of 8 MiB, so its
// command line is never longer.
constexpr std::size_t COMMAND_LINE_MAX = 6 * 1024 * 1024;

// The application the event loop runs, for the end after a lost display.
std::shared_ptr<AppInner> g_running;

void on_display_lost() {
    if (g_running) end_process(g_running, 0, true);
}

}  // namespace

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(inner_->state_mu);
    return inner_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
    std::lock_guard lock(inner_->state_mu);
    auto it = inner_->states.find(type);
    return it == inner_->states.end() ? nullptr : it->second;
}

std::optional<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(inner_->windows_mu);
    auto it = inner_->windows.find(label);
    if (it == inner_->windows.end()) return std::nullopt;
    return Window(it->second);
}

Result<Window> App::create_window(WindowOptions options) const {
    App self = *this;
    auto r = gui::ask<Result<Window>>([self, options = std::move(options)]() mutable {
        return create_window_on_gui(self, std::move(options));
    });
    if (!r.ok()) return std::move(r).take_error();
    return std::move(r).value();
}

void App::begin_exit() const { inner_->exiting = true; }
bool App::exiting() const { return inner_->exiting.load(); }

Status App::exit(int code) const {
    begin_exit();
    auto inner = inner_;
    return gui::post([inner, code] {
        RunEvent ev{RunEvent::Kind::ExitRequested};
        ev.exit_code = code;
        deliver(inner, ev);
        inner->exit_code = code;
        if (inner->loop) g_main_loop_quit(inner->loop);
    });
}

void App::restart(std::optional<std::filesystem::path> program) const {
    {
        std::lock_guard lock(inner_->restart_mu);
        inner_->restart_program = program ? program->string() : std::string();
    }
    inner_->restart_requested = true;
    if (exit(INT_MAX).ok()) wait_for_the_end();
    cleanup_and_exit(0);
}

void App::cleanup_and_exit(int code) const { end_process(inner_, code, false); }

void App::listen(RunHandler handler) const {
    std::lock_guard lock(inner_->listeners_mu);
    inner_->listeners.push_back(std::move(handler));
}

void App::emit(const RunEvent& event) const {
    auto inner = inner_;
    RunEvent copy = event;
    (void)gui::dispatch([inner, copy] { deliver(inner, copy); });
}

const AppContext& App::context() const { return inner_->context; }
const std::string& App::invoke_key() const { return inner_->invoke_key; }

std::shared_ptr<Component> App::component(std::string_view name) const {
    for (auto& c : inner_->components)
        if (c->name() == name) return c;
    return nullptr;
}

Result<std::filesystem::path> App::config_dir() const {
    return paths::config_dir(inner_->context.config.identifier);
}
Result<std::filesystem::path> App::data_dir() const {
    return paths::data_dir(inner_->context.config.identifier);
}
Result<std::filesystem::path> App::log_dir() const {
    return paths::log_dir(inner_->context.config.identifier);
}

Builder::Builder() : app_(std::make_shared<AppInner>()) {
    app_.inner()->invoke_key = make_invoke_key();
    app_.inner()->argv = process_arguments();
    app_.inner()->executable = executable_at_start();
    // The built-in components come first, so the program's own keep their registration order among
    // themselves and set up after them.
    for (auto& c : builtin::make_components()) app_.inner()->components.push_back(std::move(c));
}

Builder& Builder::plugin(std::shared_ptr<Component> component) {
    app_.inner()->components.push_back(std::move(component));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    app_.inner()->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(std::function<Status(App&)> setup) {
    app_.inner()->setup = std::move(setup);
    return *this;
}

Result<App> Builder::build(AppContext context) {
    auto& inner = *app_.inner();
    inner.context = std::move(context);
    if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: no display could be opened");
    watch_display_loss(on_display_lost);
    gui::adopt_current_thread();
    g_set_prgname(inner.context.config.identifier.c_str());
    g_set_application_name(inner.context.config.product_name.c_str());
    if (const auto& icon_data = inner.context.default_window_icon;
        icon_data && icon_data->width > 0 &&
        icon_data->rgba.size() == size_t(icon_data->width) * icon_data->height * 4) {
        const int w = static_cast<int>(icon_data->width), h = static_cast<int>(icon_data->height);
        glib::Bytes bytes(g_bytes_new(icon_data->rgba.data(), icon_data->rgba.size()));
        glib::Object<GdkPixbuf> icon(
            gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4));
        gtk_window_set_default_icon(icon.get());
    }
    register_schemes(app_);
    for (auto& c : inner.components) {
        Status st = c->setup(app_);
        if (!st.ok()) return err("failed to set up component " + c->name() + ": " + st.error());
    }
    return app_;
}

void run(App app, RunHandler handler) {
    auto inner = app.inner();
    inner->run_handler = std::move(handler);
    inner->loop = g_main_loop_new(nullptr, FALSE);
    g_running = inner;
    (void)gui::post([inner] {
        if (inner->setup) {
            App a(inner);
            Status st = inner->setup(a);
            if (!st.ok()) fatal("Failed to setup app: error encountered during setup hook: " + st.error());
        }
        deliver(inner, RunEvent{RunEvent::Kind::Ready});
    });
    g_main_loop_run(inner->loop);
    end_process(inner, inner->exit_code, false);
}

std::vector<std::string> process_arguments() {
    const std::string all = read_file("/proc/self/cmdline", COMMAND_LINE_MAX).value_or("");
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

}  // namespace shell
