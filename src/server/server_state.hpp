// The server child that the program keeps, the slot that records it, and how it is stopped.
//
// The server runs with -stdin-watch and its stdin is a pipe whose write end only this program holds:
// closing that end is the stop request, SIGKILL follows only when the server has not ended in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

// Servers that start tasks have launched and that have not answered yet. A child belongs here from its
// spawn until it is recorded in ServerState, so that a stop reaches it at every moment of its start: an
// exit while a slow server starts must not leave that server running after the program. One lock, never
// held together with the ServerState lock.
class LaunchedServers {
public:
    using Id = std::uint64_t;

    // Runs `launch` under the lock and keeps the child it gives; the id names that child in the calls
    // below. Once the stop of the program's end has run nothing is launched (nullopt): a server launched then
    // would outlive the program.
    shell::Result<std::optional<Id>> launch(const std::function<shell::Result<ServerProcess>()>& launch);

    struct Seen {
        enum class Kind { Running, Exited, Stopped } kind = Kind::Running;
        int wait_status = 0;  // Exited
    };
    // Checks without blocking whether the child has exited; an exited child is released (it has ended,
    // nothing is stopped). Stopped: a stop has taken the child, the start is called off. A failing check
    // counts as still running.
    Seen check(Id id);

    // The server answered: its child goes to `record`, which runs outside the lock. A stop that comes
    // meanwhile waits until `record` has returned, so the child is always in one of the two places a stop
    // looks. False, with nothing recorded, when a stop took the child first.
    bool hand_over(Id id, const std::function<void(ServerProcess)>& record);

    // The server did not answer in time: stops its child (stop_server_child) holding the lock, so that an
    // exit meanwhile waits for that stop to end. False when a stop had already taken the child.
    bool stop(Id id, std::chrono::milliseconds timeout = SERVER_STOP_TIMEOUT,
              std::chrono::milliseconds poll = SERVER_STOP_POLL_INTERVAL);

    // Waits for hand-overs under way, then stops every child held here, holding the lock for the whole
    // stop. program_ending: the program is ending, and later launches are refused.
    void stop_all(bool program_ending, std::chrono::milliseconds timeout = SERVER_STOP_TIMEOUT,
                  std::chrono::milliseconds poll = SERVER_STOP_POLL_INTERVAL);

    // How many children are held (a hand-over under way counts).
    std::size_t size();

private:
    struct Entry {
        std::optional<ServerProcess> process;  // empty while it is being handed over
    };
    std::mutex mutex_;
    std::condition_variable handed_over_;
    std::map<Id, Entry> entries_;
    Id next_id_ = 1;
    bool closed_ = false;
};

// "exit status: 1", "signal: 9 (SIGKILL)", with " (core dumped)" appended when the child dumped core.
std::string exit_status_text(int wait_status);

}  // namespace vintrel
