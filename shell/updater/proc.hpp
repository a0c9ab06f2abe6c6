// What the install learns of processes from /proc: when one started, whose child it is, what it runs and
// which files it holds open. Only processes that /proc shows are seen: another user's stay hidden where
// /proc is mounted with hidepid, and so do a process's descriptors when it may not be traced.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace shell::updater::detail {

struct ProcessStat {
    pid_t parent = 0;
    // In clock ticks after boot: tells the process apart from a later one with the same id.
    std::string start_time;
};

// Nothing when /proc does not show the process: there is no such process, or it is hidden.
std::optional<ProcessStat> process_stat(pid_t pid);

// The command line of the process, as /proc gives it: each argument followed by a NUL. Empty when /proc
// does not show the process, also when it ends while it is read.
std::string command_line(pid_t pid);

// The rest of an open file of /proc; nothing on any failure, such as that of a file of a process that has
// ended since the file was opened.
std::optional<std::string> read_open_proc_file(int fd);

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

// The processes that /proc shows holding the file (device and inode) open, this one included.
std::vector<pid_t> processes_holding(dev_t device, ino_t inode);

}  // namespace shell::updater::detail
