#include "shell/updater/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <string_view>
#include <thread>

#include "shell/base/os_error.hpp"
#include "shell/base/panic.hpp"

extern char** environ;

namespace shell::updater::detail {

SecretBuffer::SecretBuffer(std::size_t capacity) : capacity_(capacity) {
    if (sodium_init() < 0) throw std::bad_alloc();
    data_ = static_cast<char*>(sodium_malloc(capacity));
    if (data_ == nullptr) throw std::bad_alloc();
}

SecretBuffer::~SecretBuffer() { sodium_free(data_); }  // sodium_free zeroes before releasing

namespace {

// Closes a descriptor once, on every path.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Result<pid_t> spawn(const std::vector<std::string>& argv, int child_stdin, int child_stdout,
                    const ChildWatch& watch, const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (child_stdin >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO);
    if (child_stdout >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
    // Whatever another part of the process opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The child starts with no blocked signals and SIGPIPE at its default, whatever this thread uses.
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A group of its own, so that ending it also ends whatever it started (a wrapper's dialog).
    if (watch.ends_with_exit != nullptr) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // This process's environment, with each of `env` in place of a variable of the same name.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto same_name = [&entry](const std::string& set) {
            const std::size_t eq = set.find('=');
            return entry.size() > eq && entry.substr(0, eq + 1) == std::string_view(set).substr(0, eq + 1);
        };
        if (std::none_of(env.begin(), env.end(), same_name)) envp.push_back(*e);
    }
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return os_error(rc);
    if (watch.ends_with_exit != nullptr) watch.ends_with_exit->add_child(pid);
    if (watch.started) watch.started(pid);
    return pid;
}

// A look that throws ends the looking, not the wait: the child, a tool run as root among them, is still
// awaited rather than left running with nobody to reap it. A panic is kept for after the wait.
bool keeps_looking(const ChildWatch& watch, pid_t pid, std::exception_ptr& panicked) {
    try {
        return watch.while_running(pid);
    } catch (const TaskPanic&) {
        panicked = std::current_exception();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

Result<bool> wait_success(pid_t pid, const ChildWatch& watch) {
    std::exception_ptr panicked;
    if (watch.while_running) {
        for (;;) {
            // Looked at without reaping, so the wait below still gets its status.
            siginfo_t info{};
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || info.si_pid != 0) break;  // ended, or not awaitable: the wait below tells
            if (!keeps_looking(watch, pid, panicked)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (watch.ends_with_exit != nullptr) {
        // Awaited without reaping, then forgotten: until it is reaped its id (and its group's) cannot be
        // reused, so the exit never signals a stranger.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        watch.ends_with_exit->remove_child(pid);
    }
    int status = 0;
    int wait_error = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            wait_error = errno;
            break;
        }
    }
    // The task ends by its panic only now that the child has been awaited.
    if (panicked) std::rethrow_exception(panicked);
    if (wait_error != 0) return os_error(wait_error);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Result<bool> run_program(const std::vector<std::string>& argv, Stdin in, const ChildWatch& watch,
                         const std::vector<std::string>& env) {
    Fd null;
    if (in == Stdin::Null) {
        null.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null.fd < 0) return os_error(errno);
    }
    auto pid = spawn(argv, null.fd, -1, watch, env);
    if (!pid.ok()) return std::move(pid).take_error();
    return wait_success(*pid, watch);
}

Result<bool> run_program_capture(const std::vector<std::string>& argv, SecretBuffer& out,
                                 const ChildWatch& watch) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
    Fd read_end{fds[0]}, write_end{fds[1]};
    auto pid = spawn(argv, -1, write_end.fd, watch);
    if (!pid.ok()) return std::move(pid).take_error();
    write_end.reset();

    // The output is read while the dialog runs, and what it left in the pipe once it has ended: a child
    // of the dialog that keeps the pipe open must not hold the read (and so the exit) after the dialog.
    // Without a pidfd (an old kernel) the dialog is looked at every 100 ms. (The system call itself:
    // glibc 2.36 declares its wrapper without C linkage.)
    Fd ended{static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0))};
    std::size_t size = 0;
    bool read_failed = false;
    bool dialog_ended = false;
    char overflow[256];
    for (;;) {
        if (!dialog_ended) {
            std::array<pollfd, 2> watched{pollfd{read_end.fd, POLLIN, 0}, pollfd{ended.fd, POLLIN, 0}};
            const int n = ::poll(watched.data(), ended.fd >= 0 ? 2 : 1, ended.fd >= 0 ? -1 : 100);
            if (n < 0 && errno != EINTR) {
                read_failed = true;
                break;
            }
            siginfo_t info{};
            dialog_ended =
                ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == *pid;
            // Once it has ended, the pipe is read without waiting, up to what is in it.
            if (dialog_ended) (void)::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
            if (!dialog_ended && (n <= 0 || watched[0].revents == 0)) continue;
        }
        const bool full = size == out.capacity();
        char* dst = full ? overflow : out.data() + size;
        const std::size_t room = full ? sizeof overflow : out.capacity() - size;
        const ssize_t n = ::read(read_end.fd, dst, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) read_failed = true;
        if (n <= 0) break;
        if (!full) size += static_cast<std::size_t>(n);
    }
    sodium_memzero(overflow, sizeof overflow);
    out.set_size(size);
    read_end.reset();
    auto ok = wait_success(*pid, watch);
    if (ok.ok() && read_failed) return false;
    return ok;
}

}  // namespace shell::updater::detail
