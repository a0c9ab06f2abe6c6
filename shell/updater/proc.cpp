#include "shell/updater/proc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>

namespace shell::updater::detail {
namespace fs = std::filesystem;

namespace {

// A process id, or nothing for any other name.
std::optional<pid_t> process_id(const std::string& name) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The ids of every process /proc shows.
std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec))
        if (const auto pid = process_id(it->path().filename().string())) pids.push_back(*pid);
    return pids;
}

// A file of /proc, whole. A process can end at any moment between the open and the reads, which then fail
// (ESRCH): every failure is nothing, as for a process that is not there.
std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_open_proc_file(fd);
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::string> read_open_proc_file(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may hold blanks; the fields after it do not: the state, the parent's id,
    // and 18 fields on, the start time (the 22nd field in all).
    const std::size_t at = stat->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(at + 1));
    std::string state, field;
    ProcessStat out;
    if (!(fields >> state >> out.parent)) return std::nullopt;
    for (int i = 0; i < 18; ++i)
        if (!(fields >> field)) return std::nullopt;
    out.start_time = field;
    return out;
}

std::string command_line(pid_t pid) {
    return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

// From the kernel's list of each of the parent's threads' children, or, where /proc does not show that
// process (mounted with hidepid, which hides a sudo running as root), from the parent id of every
// process it shows.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    const std::string self = "/proc/" + std::to_string(parent);
    std::error_code ec;
    fs::directory_iterator threads(self + "/task", ec);
    if (!ec && fs::exists(self + "/task/" + std::to_string(parent) + "/children", ec)) {
        for (fs::directory_iterator end; !ec && threads != end; threads.increment(ec)) {
            std::istringstream in(read_proc_file((threads->path() / "children").string()).value_or(""));
            for (pid_t child = 0; in >> child;) children.push_back(child);
        }
        return children;
    }
    for (pid_t pid : all_processes()) {
        const auto stat = process_stat(pid);
        if (stat && stat->parent == parent) children.push_back(pid);
    }
    return children;
}

std::vector<pid_t> processes_holding(dev_t device, ino_t inode) {
    std::vector<pid_t> holders;
    for (pid_t pid : all_processes()) {
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
            // stat() follows the descriptor's link to the open file itself, even one whose name is gone.
            struct stat st {};
            if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
                holders.push_back(pid);
                break;
            }
        }
    }
    return holders;
}

}  // namespace shell::updater::detail
