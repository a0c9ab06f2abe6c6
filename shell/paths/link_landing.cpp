#include "shell/paths/link_landing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shell/base/os_error.hpp"

namespace shell {
namespace {

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

int open_folder(int at, const char* path) {
    int folder;
    do {
        folder = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    return folder;
}

// The path the kernel reached for the descriptor `fd`, or "" where it cannot be told (no /proc, a file
// removed meanwhile).
std::string path_of(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] != '/') return "";
    target.resize(static_cast<size_t>(n));
    if (target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0) return "";
    return target;
}

// The text of the link `name` in the folder, into `out`: 0, EINVAL where it is no longer a link, or
// the error.
int read_link(int folder, const std::string& name, std::string& out) {
    out.assign(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), out.data(), out.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < out.size()) {
            out.resize(static_cast<size_t>(n));
            return 0;
        }
        out.resize(out.size() * 2);
    }
}

// Moves `landing` to the folder and last part of `path` (relative to its folder, or absolute): 0 or the
// error.
int step_to(Landing& landing, const std::filesystem::path& path) {
    const std::string leaf = path.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return EISDIR;
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const int folder = open_folder(landing.folder, parent.c_str());
    if (folder < 0) return errno;
    ::close(landing.folder);
    landing.folder = folder;
    landing.name = leaf;
    return 0;
}

}  // namespace

Result<Landing> link_landing(int dir, const std::string& name) {
    Landing landing{::fcntl(dir, F_DUPFD_CLOEXEC, 0), name};
    if (landing.folder < 0) return os_error(errno);
    auto failed = [&](int e) -> Result<Landing> {
        ::close(landing.folder);
        return os_error(e);
    };
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::fstatat(landing.folder, landing.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return landing;
            return failed(errno);
        }
        if (!S_ISLNK(st.st_mode)) return landing;
        if (links >= MAX_LINKS) return failed(ELOOP);
        // Followed by the kernel first, so that its rules for links hold; where it reaches a file, that
        // file's own folder and name.
        const int fd = ::openat(landing.folder, landing.name.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) {
            const std::string reached = path_of(fd);
            ::close(fd);
            if (!reached.empty()) {
                if (const int e = step_to(landing, reached); e != 0) return failed(e);
                return landing;
            }
        } else if (errno != ENOENT) {
            return failed(errno);
        }
        // A link to nothing (or no /proc): one link at a time, relative to the folder it lies in.
        std::string text;
        const int e = read_link(landing.folder, landing.name, text);
        if (e == EINVAL) continue;  // no longer a link: looked at again
        if (e != 0) return failed(e);
        if (const int s = step_to(landing, text); s != 0) return failed(s);
    }
}

}  // namespace shell
