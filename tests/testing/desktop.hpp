// A desktop around the real program for tests: the tray host double on the session's private bus, the
// stand-in xdg-open on PATH, and small helpers to look at the program's window from outside (xdotool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/program.hpp"

namespace vintrel::testing {

// Runs a program to its end and gives its exit status and output.
struct Ran {
    std::optional<int> status;
    std::string output;
};
Ran run_to_end(const fs::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const fs::path& output_dir,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// A free TCP port on 127.0.0.1 at the moment of asking.
std::uint16_t free_port();

// A user's session with a tray host and a stand-in xdg-open, running the program with a server port of
// its own so that tests may run side by side.
class Desktop {
public:
    // With `tray_host` false the session starts without a StatusNotifierWatcher; start_tray_host adds one.
    explicit Desktop(bool tray_host = true);
    ~Desktop();
    // Starts the tray host (again, after stop_tray_host); it has the watcher name once this returns.
    // `options` are those of tray_host.py watch (--no-host, --object-after SECONDS).
    void start_tray_host(const std::vector<std::string>& options = {});
    void stop_tray_host();
    // Lets a host register with the watcher of a tray host started with --no-host, or lets it go again.
    void toggle_status_notifier_host();
    // Runs everything started from now on (the program, the host, xdotool) on another X display.
    void use_display(const std::string& display) { display_ = display; }
    Session& session() { return session_; }
    // The session's environment with the doubles on PATH, plus extra ("-NAME" with an empty value removes
    // NAME).
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
    std::uint16_t port() const { return port_; }
    fs::path xdg_open_record() const { return session_.home() / "xdg-open.txt"; }
    fs::path autostart_entry() const { return session_.home() / ".config" / "autostart" / "Vintrel.desktop"; }
    fs::path window_state_file() const { return session_.config_dir() / ".window-state.json"; }

    // The server log of the session, for failure messages.
    std::string server_log() const;

    // With own_group, the program leads a process group of its own, as when a terminal starts it.
    Process start_program(const std::vector<std::string>& args = {},
                          const std::map<std::string, std::string>& extra_env = {}, bool own_group = false);

    // Tray items that registered with the host so far: "service path".
    std::vector<std::pair<std::string, std::string>> registered_items() const;
    // Waits for the n-th registration and gives it.
    std::optional<std::pair<std::string, std::string>> wait_for_item(size_t n = 1);
    // The answers the watcher gave to reads of IsStatusNotifierHostRegistered so far, in order.
    std::vector<bool> host_reads() const;
    // The top-level entries of the item's exported menu, as the host reads them.
    nlohmann::json menu(const std::pair<std::string, std::string>& item);
    bool click(const std::pair<std::string, std::string>& item, const std::string& label);
    // The item's StatusNotifierItem properties as the host reads them (see tray_host.py props).
    nlohmann::json item_properties(const std::pair<std::string, std::string>& item);
    // Calls Activate, SecondaryActivate, Scroll or ContextMenu on the item, as a host does.
    bool call_item(const std::pair<std::string, std::string>& item, const std::string& method);

    // The X window id of the process's visible window titled "Vintrel", if any. Tests share one display, so
    // windows are told apart by the process that owns them; the window class "Vintrel" tells the main
    // window from the program's icon in an X11 tray, which GTK titles after the program too.
    std::optional<std::string> visible_window(const Process& owner);
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::optional<Geometry> geometry(const std::string& window_id);
    bool xdotool(const std::vector<std::string>& args);

private:
    Session session_;
    std::uint16_t port_;
    std::string display_;
    Process host_;
};

}  // namespace vintrel::testing
