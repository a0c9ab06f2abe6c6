#include "shell/paths/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "shell/base/os_error.hpp"

// GIO's g_file_replace makes the same choice for local files (a renamed temporary file where the old
// file's owner, group and mode can be kept, else a write in place), but it carries no extended
// attributes over, so a file's ACL or labels would be lost, and it leaves a half-written new file behind
// when a save fails. Hence this small function of our own.

namespace shell {
namespace {

using Attributes = std::map<std::string, std::string>;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// 0 or the error of the close: a file system that reports a failed write only there (NFS, a full quota)
// must not have the save pass. Linux frees the descriptor even when interrupted.
int close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

Status failed_with(int errnum, int fd) {
    ::close(fd);
    return os_error(errnum);
}

// 0, or ENODATA when the attribute went meanwhile, or another error.
int read_attribute(int fd, const char* name, std::string& value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return errno;
        value.resize(static_cast<size_t>(size));
        const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile, ask again
    }
}

// The file's extended attributes, none on a file system without them; nothing when they cannot be read.
std::optional<Attributes> read_attributes(int fd) {
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return Attributes{};
            return std::nullopt;
        }
        names.resize(static_cast<size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    Attributes out;
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        const int e = read_attribute(fd, name.c_str(), value);
        if (e == ENODATA) continue;
        if (e != 0) return std::nullopt;
        out.emplace(name, std::move(value));
    }
    return out;
}

// Makes the temporary file `fd` look like the file described by `old` and `attributes`: owner and group
// first (a change of owner clears set-id bits and capabilities), then the attributes (a folder's default
// ACL that the new file took is removed when the old file had none), then the mode. True only when all
// of it holds afterwards.
bool take_likeness(int fd, const struct stat& old, const Attributes& attributes) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return false;
    auto had = read_attributes(fd);
    if (!had) return false;
    for (const auto& [name, value] : *had)
        if (!attributes.count(name) && ::fremovexattr(fd, name.c_str()) != 0) return false;
    for (const auto& [name, value] : attributes) {
        auto it = had->find(name);
        if ((it == had->end() || it->second != value) &&
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return false;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
        now.st_mode != old.st_mode)
        return false;
    auto has = read_attributes(fd);
    return has && *has == attributes;
}

// A new file beside `path` with a name of its own, hidden, open for writing; -1 when the folder takes
// none.
int make_temp(const std::filesystem::path& path, std::string& temp) {
    std::string name = path.filename().string();
    name.resize(std::min<size_t>(name.size(), 200));  // room for the rest within a name's limit
    temp = (path.parent_path() / ("." + name + ".part-XXXXXX")).string();
    return ::mkostemp(temp.data(), O_CLOEXEC);
}

// Truncates and writes the file itself.
Status write_in_place(int fd, bool truncate, const std::function<Status(int)>& fill) {
    if (truncate && ::ftruncate(fd, 0) != 0) return failed_with(errno, fd);
    Status filled = fill(fd);
    const int closed = close_checked(fd);
    if (filled.ok() && closed != 0) return os_error(closed);
    return filled;
}

Status save_over(const std::filesystem::path& path, int fd, const std::function<Status(int)>& fill) {
    struct stat old {};
    if (::fstat(fd, &old) != 0) return failed_with(errno, fd);
    // Renamed into place only where the result is the same file to everyone who had it: a second
    // hard link would keep the old bytes, and something else than a regular file is no file to replace.
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1) return write_in_place(fd, S_ISREG(old.st_mode), fill);
    const auto attributes = read_attributes(fd);
    std::string temp;
    const int out = attributes ? make_temp(path, temp) : -1;
    if (out < 0) return write_in_place(fd, true, fill);
    if (!take_likeness(out, old, *attributes)) {
        ::close(out);
        ::unlink(temp.c_str());
        return write_in_place(fd, true, fill);
    }
    ::close(fd);
    // The old file stays whole until the new one is complete; on any failure the temporary file goes.
    Status saved = fill(out);
    const int closed = close_checked(out);
    if (saved.ok() && closed != 0) saved = os_error(closed);
    if (saved.ok() && ::rename(temp.c_str(), path.c_str()) != 0) saved = os_error(errno);
    if (!saved.ok()) ::unlink(temp.c_str());
    return saved;
}

Status save_new(const std::filesystem::path& path, int fd, const std::function<Status(int)>& fill) {
    struct stat made {};
    const bool known = ::fstat(fd, &made) == 0;
    Status saved = write_in_place(fd, false, fill);
    // What this save created goes again, unless the name has come to mean another file meanwhile.
    struct stat now {};
    if (!saved.ok() && known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
        ::unlink(path.c_str());
    return saved;
}

}  // namespace

Status save_file(const std::filesystem::path& path, const std::function<Status(int fd)>& fill) {
    const char* p = path.c_str();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Opening the existing file for writing is what checks that the user may write it.
        int fd = open_retrying(p, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return save_over(path, fd, fill);
        if (errno == ELOOP) {
            // A symbolic link: the file it names is written through, as a plain write would.
            fd = open_retrying(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd < 0) return os_error(errno);
            return write_in_place(fd, false, fill);
        }
        if (errno != ENOENT) return os_error(errno);
        fd = open_retrying(p, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) return save_new(path, fd, fill);
        if (errno != EEXIST) return os_error(errno);
        // Made by someone else in between: saved over as any existing file.
    }
    return os_error(EEXIST);
}

Status save_file(const std::filesystem::path& path, std::string_view bytes) {
    return save_file(path, [bytes](int fd) mutable -> Status {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            if (n == 0) return os_error(EIO);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    });
}

}  // namespace shell
