// Small helpers for tests of files: temporary folders (also on a disk, where bodies are spooled), open
// descriptors, and checks run in a child process as a user who is not root. Header-only, so unit tests
// need no GUI library to use them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace shell::testing {

// A fresh folder under `parent` (the temporary folder unless given), removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    explicit TempDir(const std::filesystem::path& parent) {
        std::string tmpl = (parent / "shell-core-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed in " + parent.string());
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Whether the folder's file system keeps its files in memory, where no body is ever spooled.
inline bool ram_backed(const std::filesystem::path& folder) {
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Why a test that needs a disk-backed folder was skipped.
inline const char* const NO_DISK_FOLDER =
    "no disk-backed folder to write in: the temporary folder is in memory and VINTREL_TEST_DISK_DIR "
    "(set by CTest to a folder in the build tree) names none this user may write";

// A folder on a disk-backed file system that this user may write, for tests of spooled bodies: the
// temporary folder when it lies on a disk (the usual case), else the one named by VINTREL_TEST_DISK_DIR
// (CTest names one in the build tree, for machines whose /tmp is a tmpfs); nothing when neither will do.
inline std::optional<std::filesystem::path> disk_folder() {
    std::vector<std::filesystem::path> candidates{std::filesystem::temp_directory_path()};
    if (const char* build = std::getenv("VINTREL_TEST_DISK_DIR"); build && *build)
        candidates.emplace_back(build);
    for (const auto& folder : candidates) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (!ec && ::access(folder.c_str(), W_OK | X_OK) == 0 && !ram_backed(folder)) return folder;
    }
    return std::nullopt;
}

// Descriptors of this process that refer to something inside the folder.
inline int open_in(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(folder.string() + "/", 0) == 0) ++n;
    }
    return n;
}

// The user checks of file modes run as when the test runs as root, where root would pass them all.
constexpr uid_t NOBODY = 65534;

// Runs `work` in a child process (which may change its user or mounts without touching this one) and
// gives back the text it returned; a child that dies gives back what it wrote so far.
inline std::string in_child(const std::function<std::string()>& work) {
    // Not inherited by what the child runs: a daemon it starts would hold the pipe open past the child.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no child";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::string out = work();
        const ssize_t n = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// In a child of `in_child`: a process running as root becomes NOBODY (groups too), so that the checks
// that follow meet the file modes as any user does; one that is not root stays who it is. False when the
// change failed.
inline bool leave_root() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
           ::setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

}  // namespace shell::testing
