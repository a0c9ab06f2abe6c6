#include "shell/paths/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "shell/base/os_error.hpp"

namespace shell::saving {

int close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

namespace {

// Six letters for a temporary name.
std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[6];
    if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
        std::uint64_t v =
            static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& r : raw) r = static_cast<unsigned char>(v >> (8 * (&r - raw)));
    }
    std::string out;
    for (unsigned char r : raw) out += letters[r % (sizeof letters - 1)];
    return out;
}

// The errors that a file system reports only when a descriptor is closed (NFS, a full quota), taken
// while the file stays open to be named: the close of a copy of the descriptor reports them.
int close_errors(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? errno : close_checked(copy);
}

// The hidden name beside `name` that a temporary file has, within a name's length limit.
std::string part_name(const std::string& name) {
    return "." + name.substr(0, std::min<size_t>(name.size(), 200)) + ".part-" + random_suffix();
}

// Links the unnamed file `fd` as `name` in the folder, never over anything of that name: 0 or the error
// (EEXIST, or ENOENT for a folder that went).
int link_unnamed(int fd, int dir, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    // Without /proc: by the descriptor itself, where the kernel allows it.
    if (e == ENOENT && ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return e;
}

}  // namespace

int make_temp(int dir, const std::string& name, mode_t mode, Temp& temp) {
    temp.fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (temp.fd >= 0) return 0;
    // Kernels and file systems without unnamed files answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp.name = part_name(name);
        temp.fd = ::openat(dir, temp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (temp.fd >= 0) return 0;
        if (errno != EEXIST) break;
    }
    temp.name.clear();
    return errno;
}

int name_temp(int dir, const std::string& name, Temp& temp) {
    if (!temp.name.empty()) return 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = part_name(name);
        const int e = link_unnamed(temp.fd, dir, candidate);
        if (e == 0) {
            temp.name = std::move(candidate);
            return 0;
        }
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

int name_new(int dir, const std::string& name, Temp& temp) {
    if (temp.name.empty()) return link_unnamed(temp.fd, dir, name);
    if (::renameat2(dir, temp.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        temp.name.clear();
        return 0;
    }
    // A file system that cannot refuse to replace on a rename: a second link, which never replaces.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(dir, temp.name.c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(dir, temp.name.c_str(), 0);
        temp.name.clear();
        return 0;
    }
    // Nor links (some FUSE file systems): the name is checked just before a plain rename.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) return errno;
    temp.name.clear();
    return 0;
}

void discard(int dir, Temp& temp) {
    if (temp.fd >= 0) ::close(temp.fd);
    if (!temp.name.empty()) ::unlinkat(dir, temp.name.c_str(), 0);
    temp = {};
}

int sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

// A reservation fails early where the disk or a quota cannot take the bytes; a file system that stores
// what it is given as it is written (compressed, or charged to a quota as stored) is left to do so.
Status fill_temp(const Temp& temp, std::uint64_t size, const std::function<Status(int)>& fill, bool reserve) {
    if (reserve && size > 0 && ::fallocate(temp.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return os_error(errno);
    if (Status filled = fill(temp.fd); !filled.ok()) return filled;
    if (const int e = sync_data(temp.fd); e != 0) return os_error(e);
    if (const int e = close_errors(temp.fd); e != 0) return os_error(e);
    return {};
}

}  // namespace shell::saving
