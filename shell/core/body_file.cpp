#include "shell/core/body_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "shell/base/os_error.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/paths/save_file.hpp"

namespace shell {
namespace {

// The folder or, before it exists, the nearest folder above it that does: what the folder's file system
// is judged on, so that nothing is created on a file system that would not be used.
std::optional<std::filesystem::path> nearest_existing(std::filesystem::path folder) {
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || !folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    return folder;
}

bool ram_backed(const std::filesystem::path& existing) {
    struct statfs fs {};
    if (::statfs(existing.c_str(), &fs) != 0) return true;  // unknown: not trusted
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Whether the file system has `room` bytes free for this user. Parts are written where they belong, so a
// file system with less than the whole body free would fail partway through.
bool has_room(const std::filesystem::path& existing, std::uint64_t room) {
    if (room == 0) return true;
    struct statvfs vfs {};
    if (::statvfs(existing.c_str(), &vfs) != 0) return true;  // unknown: the writes will tell
    if (vfs.f_frsize == 0) return true;  // some FUSE file systems report no block size: unknown too
    return static_cast<std::uint64_t>(vfs.f_bavail) >= room / vfs.f_frsize + (room % vfs.f_frsize != 0);
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

Result<std::shared_ptr<BodyFile>> BodyFile::create(const std::vector<std::filesystem::path>& folders,
                                                   std::uint64_t room) {
    bool full = false;
    for (const auto& folder : folders) {
        const auto existing = nearest_existing(folder);
        if (!existing || ram_backed(*existing)) continue;
        if (!has_room(*existing, room)) {
            full = true;
            continue;
        }
        if (!create_dir_all(folder).ok()) continue;
        // O_TMPFILE: the file never has a name until it is linked in, so the kernel frees it with the
        // last descriptor. File systems without it are passed over rather than left holding named files.
        const int fd = open_retrying(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) return std::shared_ptr<BodyFile>(new BodyFile(fd, false));
    }
    // A body that fits on no disk folder would not fit in memory either.
    if (full) return os_error(ENOSPC);
    const int fd = ::memfd_create("request-body", MFD_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return std::shared_ptr<BodyFile>(new BodyFile(fd, true));
}

BodyFile::~BodyFile() { ::close(fd_); }

Status BodyFile::write_at(std::uint64_t offset, const char* data, std::size_t n) const {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (w == 0) return os_error(EIO);
        data += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return {};
}

Result<std::string> BodyFile::read_all() const {
    std::string out(static_cast<size_t>(size_), '\0');
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return os_error(EIO);
        done += static_cast<size_t>(n);
    }
    return out;
}

Status BodyFile::save_as(const std::string& path) const {
    // The spool folder may hold the temporary file of a clone where the file's own folder cannot.
    std::filesystem::path spool;
    if (!in_memory_) {
        std::error_code ec;
        spool = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec).parent_path();
        if (ec) spool.clear();
    }
    return save_file(
        path, size_, [this](int out) { return copy_into(out); }, spool);
}

// Never through this process's memory: copy_file_range within a file system (or between those the
// kernel can copy between), else sendfile.
Status BodyFile::copy_into(int out) const {
    off_t from = 0;
    std::uint64_t left = size_;
    bool use_sendfile = false;
    while (left > 0) {
        const size_t step = static_cast<size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n = use_sendfile ? ::sendfile(out, fd_, &from, step)
                                 : ::copy_file_range(fd_, &from, out, nullptr, step, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Across file systems of different kinds, or where the kernel cannot copy between them.
            if (!use_sendfile && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                  errno == EOPNOTSUPP || errno == EBADF)) {
                use_sendfile = true;
                continue;
            }
            return os_error(errno);
        }
        // The body is shorter than it claims: the file must not pass for the whole of it.
        if (n == 0) return os_error(EIO);
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace shell
