// Runs the real Vintrel executable the way a user's session would, in isolation: a temporary HOME with
// its XDG folders, a private D-Bus session bus, the test's Xvfb display, and chosen extra environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vintrel::testing {

namespace fs = std::filesystem;

// The whole file, or "" when it cannot be read.
std::string read_text(const fs::path& path);

// Kills, with SIGKILL, the web engine's page processes (WebKitWebProcess) below `root` in the process
// tree, inside a sandbox too, and only those; how many.
int kill_page_processes(pid_t root);

// The pids of the web engine's processes (WebKitWebProcess, WebKitNetworkProcess) below `root`.
std::vector<pid_t> engine_processes(pid_t root);

// A stop point in the dynamic loading of a process that the test holds (tests/testing/load_hold.cpp): a
// process named `program` started with environment() stops when its loader opens the first object whose
// path holds `object`, once arm() has been called, until release().
class LoadHold {
public:
    LoadHold(const fs::path& dir, std::string program, std::string object);
    ~LoadHold();  // releases
    LoadHold(const LoadHold&) = delete;
    LoadHold& operator=(const LoadHold&) = delete;
    // LD_AUDIT and the hold's description, for the environment of the process to start.
    std::map<std::string, std::string> environment() const;
    // From now on the first process that reaches the point stops there.
    void arm();
    // Waits until a process has stopped there; its pid.
    std::optional<pid_t> wait_reached(std::chrono::milliseconds limit);
    // Lets the stopped process go on; later ones no longer stop.
    void release();

private:
    fs::path fifo_;
    std::string program_, object_;
    int writer_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// A temporary folder removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A private session bus (dbus-daemon --session), ended with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

// A user's world: home folder, XDG folders and bus. Programs started in it see only these.
class Session {
public:
    Session();
    const fs::path& home() const { return dir_.path(); }
    fs::path config_dir() const { return home() / ".config" / "com.vintrel.desktop"; }
    fs::path data_dir() const { return home() / ".local" / "share" / "com.vintrel.desktop"; }
    fs::path log_path() const { return data_dir() / "logs" / "server.log"; }
    const std::string& bus_address() const { return bus_.address(); }
    // The environment for a child: the test's own, with HOME, XDG_* and the bus replaced, plus extra.
    std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

private:
    TempDir dir_;
    PrivateBus bus_;
};

class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    ~Process();  // kills (SIGKILL) and reaps a process still running

    pid_t pid() const { return pid_; }
    // Waits for the exit; the raw wait status, or nothing when the time runs out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void signal(int sig);
    // Signals the process group the process leads (started with own_group).
    void signal_group(int sig);
    // Everything the process wrote to stderr (and stdout) so far.
    std::string output() const;

private:
    friend Process start_process(const fs::path&, const std::vector<std::string>&,
                                 const std::vector<std::string>&, const fs::path&, bool);
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path output_file_;
};

// Starts program with args (not including argv[0]) and the given environment; output goes to a file in
// output_dir. With own_group, the process leads a process group of its own, as a job a terminal started.
Process start_process(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const fs::path& output_dir,
                      bool own_group = false);

// The built program, and a copy of the build's bin folder layout for tests that need to change what
// lies beside it (a missing or different vintrel-server).
fs::path vintrel_binary();
fs::path standin_server_binary();

// Whether the process is gone, or a zombie waiting for whoever reaps it.
bool process_ended(pid_t pid);

// Exit helpers for raw wait statuses.
bool exited_with(const std::optional<int>& status, int code);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    return pred();
}

}  // namespace vintrel::testing
