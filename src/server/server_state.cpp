/*
 * Manages spawned server children: ServerProcess owns a pid and the write end of its stdin pipe,
 * ServerState is a locked slot, and LaunchedServers holds children between spawn and hand-over. A
 * child goes from launch through check to either hand_over, whose callback records it in
 * ServerState, or stop. stop_all first waits on a condition variable for hand-overs under way,
 * then stops whatever remains. Every stop goes through stop_server_child: it closes stdin, polls
 * try_wait until the deadline, then sends SIGKILL and does a blocking wait. The wait status is
 * cached in status_ so that later calls never touch a pid that may already be reused.
 */
#include "src/server/server_state.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "shell/base/os_error.hpp"

namespace vintrel {

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), status_(other.status_) {
    // The moved-from object gets -1 for both, so its destructor closes nothing and its waits
    // report no child; status_ is copied, not cleared.
    other.pid_ = -1;
    other.stdin_fd_ = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        // The current pipe end is closed before being overwritten, so this object's child still
        // receives its stop request instead of the descriptor leaking; that child is neither
        // killed nor waited for.
        close_stdin();
        pid_ = other.pid_;
        stdin_fd_ = other.stdin_fd_;
        status_ = other.status_;
        other.pid_ = -1;
        other.stdin_fd_ = -1;
    }
    return *this;
}

ServerProcess::~ServerProcess() { close_stdin(); }

void ServerProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

shell::Result<std::optional<int>> ServerProcess::try_wait() {
    // Once reaped, the pid may belong to another process, so the cached status is returned without
    // calling waitpid.
    if (status_) return status_;
    if (pid_ <= 0) return shell::err("no child process");
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return shell::os_error(errno);
    // With WNOHANG a return of 0 means the child still runs: a successful Result holding an empty
    // optional.
    if (r == 0) return std::optional<int>{};
    status_ = st;
    return status_;
}

shell::Status ServerProcess::kill() {
    // A known status means the child is already reaped, so success is reported without signalling.
    if (status_) return {};
    if (pid_ <= 0) return shell::err("no child process");
    if (::kill(pid_, SIGKILL) != 0) return shell::os_error(errno);
    return {};
}

shell::Result<int> ServerProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return shell::err("no child process");
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return shell::os_error(errno);
    status_ = st;
    return st;
}

bool ServerState::is_empty() {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<std::monostate>(slot_);
}

bool ServerState::is_adopted() {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Adopted>(slot_);
}

std::optional<pid_t> ServerState::process_pid() {
    std::lock_guard lock(mutex_);
    if (auto* p = std::get_if<ServerProcess>(&slot_)) return p->pid();
    return std::nullopt;
}

void record_server(ServerState& state, ServerSlot value) {
    ServerSlot previous;
    {
        std::lock_guard lock(state.mutex_);
        // The swap under the lock means readers see either the old slot or the new one, never a
        // mix.
        previous = std::exchange(state.slot_, std::move(value));
    }
    // previous is destroyed here, outside the lock: a replaced ServerProcess only has its stdin closed.
}

void stop_server_child(ServerProcess& process, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll) {
    // If the timeout is zero the loop never runs, and the child is killed at once. A try_wait
    // error counts as still running, so polling goes on until the deadline; 300 ms with a 20 ms
    // poll gives about 15 checks.
    process.close_stdin();
    // steady_clock is CLOCK_MONOTONIC: suspended time does not count; sleep_for resumes after signals.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto exited = process.try_wait();
        if (exited.ok() && exited->has_value()) return;
        std::this_thread::sleep_for(poll);
    }
    (void)process.kill();
    (void)process.wait();
}

void stop_server_state(ServerState& state, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll) {
    std::lock_guard lock(state.mutex_);
    // The lock stays held through the whole stop, so the is_* queries and record_server block
    // until the child is gone; Adopted and empty contents are simply dropped.
    ServerSlot taken = std::exchange(state.slot_, std::monostate{});
    if (auto* process = std::get_if<ServerProcess>(&taken)) stop_server_child(*process, timeout, poll);
}

shell::Result<std::optional<LaunchedServers::Id>> LaunchedServers::launch(
    const std::function<shell::Result<ServerProcess>()>& launch) {
    // The launch runs under the lock: it is short (nothing in it waits for another process), and a stop
    // then either comes first or finds the child.
    std::lock_guard lock(mutex_);
    // After a final stop_all the result is a successful empty optional, and launch is never
    // called.
    if (closed_) return std::optional<Id>{};
    auto process = launch();
    if (!process.ok()) return std::move(process).take_error();
    // Ids start at 1 and only grow, so a stale id never finds a later child and check reports
    // Stopped for it.
    const Id id = next_id_++;
    entries_.emplace(id, Entry{std::move(process).value()});
    return std::optional<Id>{id};
}

LaunchedServers::Seen LaunchedServers::check(Id id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A missing entry and one whose process is mid-hand-over both report Stopped.
    if (it == entries_.end() || !it->second.process) return {Seen::Kind::Stopped};
    auto exited = it->second.process->try_wait();
    if (!exited.ok() || !exited->has_value()) return {Seen::Kind::Running};
    const int status = **exited;
    // Erasing destroys a ServerProcess that is already reaped; closing its stdin is then harmless.
    entries_.erase(it);
    return {Seen::Kind::Exited, status};
}

bool LaunchedServers::hand_over(Id id, const std::function<void(ServerProcess)>& record) {
    std::optional<ServerProcess> process;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.process) return false;
        process = std::move(it->second.process);
        // The empty entry stays in the map so that stop_all's wait sees a hand-over under way and
        // size() counts it.
        it->second.process.reset();
    }
    // The entry stays, empty, until the child is recorded: a stop waits for it.
    struct Done {
        LaunchedServers& self;
        Id id;
        // Runs whether record returns or throws: the entry is erased under the lock, and waiters
        // are woken after it is released.
        ~Done() {
            {
                std::lock_guard lock(self.mutex_);
                self.entries_.erase(id);
            }
            self.handed_over_.notify_all();
        }
    } done{*this, id};
    // record runs without the lock, so it may call launch or record_server itself; the tests call
    // launch from inside record.
    record(std::move(*process));
    return true;
}

bool LaunchedServers::stop(Id id, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.process) return false;
    // Holds the lock for up to the whole timeout, blocking launch, check and hand_over meanwhile.
    stop_server_child(*it->second.process, timeout, poll);
    entries_.erase(it);
    return true;
}

void LaunchedServers::stop_all(bool program_ending, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds poll) {
    std::unique_lock lock(mutex_);
    if (program_ending) closed_ = true;
    // Wakes only once no entry is empty. Each hand-over's Done erases its entry, so every entry
    // left afterwards owns a process.
    handed_over_.wait(lock, [this] {
        for (const auto& entry : entries_)
            if (!entry.second.process) return false;
        return true;
    });
    // Every child is asked to end before the first is waited for.
    for (auto& entry : entries_) entry.second.process->close_stdin();
    for (auto& entry : entries_) stop_server_child(*entry.second.process, timeout, poll);
    entries_.clear();
}

std::size_t LaunchedServers::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(sig);
        // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number, in
        // which case only the number is shown.
        if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(wait_status))
        return "stopped (not terminated) by signal: " + std::to_string(WSTOPSIG(wait_status));
    return "unrecognised wait status: " + std::to_string(wait_status);
}

}  // namespace vintrel
