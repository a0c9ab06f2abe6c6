// The application: builder, components in registration order, managed state by type, run events, exit
// and restart. App is a cheap, cloneable handle; every task, thread and closure holds its own copy.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/context/context.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/window.hpp"

namespace shell {

struct AppInner;

struct RunEvent {
    enum class Kind {
        Ready,          // once, when the loop runs; the setup step has just run
        ExitRequested,  // someone asked the loop to end
        Exit,           // once, the loop has ended
        Window,         // an event of a window (label, window_event)
        Menu,           // a menu item was chosen (menu_id)
        TrayIcon,       // a pointer event on a tray icon (tray_id, tray_event)
    };
    Kind kind;
    int exit_code = 0;
    bool display_lost = false;  // Exit: the display went away; nothing may touch a window
    std::string label;
    const WindowEvent* window_event = nullptr;
    std::string menu_id;
    std::string tray_id;
    struct TrayIconEvent {
        enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
        enum class Button { Left, Right, Middle } button = Button::Left;
        bool button_up = true;  // Click: the button was released
        double x = 0, y = 0;
    } tray_event;
};

class App;

// A shell component: set up at build time in registration order (a failing set-up fails the build),
// told about run events, and asked to handle the page calls addressed to it ("plugin:NAME|cmd").
class Component {
public:
    virtual ~Component() = default;
    virtual std::string name() const = 0;
    virtual Status setup(App&) { return {}; }
    virtual void on_event(App&, const RunEvent&) {}
    virtual void on_window_created(App&, const Window&) {}
    // Takes over the call and returns true, or returns false to have "Command {} not found" answered.
    virtual bool handle(App&, const std::string& /*command*/, CommandCall&) { return false; }
};

// Called on the GUI thread with a granted call of one of the program's own commands. Returns true when it
// took the call over, false to release it unanswered (the shell then answers "Command {} not found").
using InvokeHandler = std::function<bool(App&, CommandCall&)>;
using RunHandler = std::function<void(App&, const RunEvent&)>;

class App {
public:
    explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

    // Managed state by type. Registering a type that is already registered keeps the first value and
    // returns false.
    template <class T>
    bool manage(T value) {
        return manage_erased(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }
    // For state that cannot be moved (a mutex inside): the shell keeps the shared pointer.
    template <class T>
    bool manage_ptr(std::shared_ptr<T> value) {
        return manage_erased(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
    }

    std::optional<Window> get_window(std::string_view label) const;
    Result<Window> create_window(WindowOptions options) const;

    // Marks the application as ending: from then on a later launch is not handed over to it (the launch
    // waits for this process to end and starts anew). exit() and restart() mark it too; an exit that does
    // slow work before it asks the loop to end (stopping a server) marks it first.
    void begin_exit() const;
    bool exiting() const;
    // Asks the loop to end with this code. Fails once the loop is gone.
    Status exit(int code) const;
    // Sets the restart flag and asks the loop to end; the shell then starts `program` anew with the same
    // arguments: by default the program's own file as it was at start (where a package manager puts a new
    // version), else the given file (the AppImage an update replaced). The calling thread sleeps for good;
    // when the loop is already gone it cleans up and restarts itself.
    [[noreturn]] void restart(std::optional<std::filesystem::path> program = std::nullopt) const;
    // Runs the exit (Exit to components, listeners and the run handler; the windows when called on the GUI
    // thread) and ends the process with code. For callers that find the loop already gone. The exit runs
    // once: when another thread is already running it, this one waits for that to end the process.
    [[noreturn]] void cleanup_and_exit(int code) const;

    void listen(RunHandler handler) const;
    // Delivers an event to components and listeners on the GUI thread (tray and menu code use this).
    void emit(const RunEvent& event) const;

    // The context the application was built from: configuration, assets, package information, permissions.
    const AppContext& context() const;
    const std::string& invoke_key() const;
    std::shared_ptr<Component> component(std::string_view name) const;

    // Per-user directories from the identifier.
    Result<std::filesystem::path> config_dir() const;
    Result<std::filesystem::path> data_dir() const;
    Result<std::filesystem::path> log_dir() const;

    const std::shared_ptr<AppInner>& inner() const { return inner_; }

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(std::type_index type) const;
    std::shared_ptr<AppInner> inner_;
};

class Builder {
public:
    // Makes the invoke key from the operating system's random source; a failure there is fatal. Registers
    // the shell's built-in components (app, event, image, menu, path, resources, tray, webview, window)
    // ahead of any the program adds; those names are taken.
    Builder();
    // Adds a component after those registered before; components set up in this order.
    Builder& plugin(std::shared_ptr<Component> component);
    template <class T>
    Builder& manage(T value) {
        app_.manage(std::move(value));
        return *this;
    }
    template <class T>
    Builder& manage_ptr(std::shared_ptr<T> value) {
        app_.manage_ptr(std::move(value));
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(std::function<Status(App&)> setup);
    // Initialises GTK on this thread (which becomes the GUI thread) and sets up every component in
    // registration order.
    Result<App> build(AppContext context);

private:
    App app_;
};

// Runs the event loop on the calling thread until the program ends; never returns.
[[noreturn]] void run(App app, RunHandler handler);

// The arguments this process was started with, its program name first, as the kernel keeps them.
std::vector<std::string> process_arguments();

}  // namespace shell
