// The server child that the program keeps, the slot that records it, and how it is stopped.
//
// The server runs with -stdin-watch and its stdin is a pipe whose write end only this program holds:
// closing that end is the stop request, SIGKILL follows only when the server has not ended in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "shell/base/result.hpp"

namespace vintrel {

inline constexpr std::chrono::milliseconds SERVER_STOP_TIMEOUT{12000};
inline constexpr std::chrono::milliseconds SERVER_STOP_POLL_INTERVAL{100};

// A spawned server child and the kept write end of its stdin pipe. Move-only. Destroying it closes the
// stdin end (which asks the server to end) and neither signals nor waits for the child.
class ServerProcess {
public:
    ServerProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    pid_t pid() const { return pid_; }
    bool stdin_open() const { return stdin_fd_ >= 0; }
    // The write end of the stdin pipe, or -1 once closed. Never written to by the program.
    int stdin_fd() const { return stdin_fd_; }
    void close_stdin();

    // The wait status once a wait has observed the exit (remembered, so later waits and kills see it).
    std::optional<int> exit_status() const { return status_; }

    // Non-blocking wait that reaps: the wait status when the child has exited, nullopt while it runs.
    shell::Result<std::optional<int>> try_wait();
    // SIGKILL, unless the exit status is already known (the pid may then belong to someone else).
    shell::Status kill();
    // Blocking wait that reaps.
    shell::Result<int> wait();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// A server of the product already answered on the port when the program would have started one.
struct Adopted {};

using ServerSlot = std::variant<std::monostate, Adopted, ServerProcess>;

// One per application: a lock around a slot that is empty, adopted, or owns the spawned child.
class ServerState {
public:
    ServerState() = default;
    explicit ServerState(ServerSlot initial) : slot_(std::move(initial)) {}

    // Looks at the slot under the lock (for callers that only need to know what it holds).
    bool is_empty();
    bool is_adopted();
    std::optional<pid_t> process_pid();

private:
    friend void record_server(ServerState& state, ServerSlot value);
    friend void stop_server_state(ServerState& state, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds poll);
    std::mutex mutex_;
    ServerSlot slot_;
};

// Stores value in the slot. A ServerProcess it replaces is released without being stopped.
void record_server(ServerState& state, ServerSlot value);

// Stops one server process: closes its stdin, checks at once and then every `poll` whether it has exited
// until `timeout` has passed on the monotonic clock, then sends SIGKILL and reaps it. Failures of the
// checks, the kill and the wait are ignored. Never fails.
void stop_server_child(ServerProcess& process, std::chrono::milliseconds timeout = SERVER_STOP_TIMEOUT,
                       std::chrono::milliseconds poll = SERVER_STOP_POLL_INTERVAL);

// Takes the slot's content out and stops it, holding the lock for the whole stop. An adopted server and an
// empty slot need nothing; afterwards the slot is empty.
void stop_server_state(ServerState& state, std::chrono::milliseconds timeout = SERVER_STOP_TIMEOUT,
                       std::chrono::milliseconds poll = SERVER_STOP_POLL_INTERVAL);

// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" appended when the child dumped core.
std::string exit_status_text(int wait_status);

}  // namespace vintrel
