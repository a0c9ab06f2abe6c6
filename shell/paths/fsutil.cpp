#include "shell/paths/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "shell/base/os_error.hpp"

namespace shell {
namespace {

int close_keeping_errno(int fd) {
    const int saved = errno;
    const int rc = ::close(fd);
    errno = saved;
    return rc;
}

// Writes every byte, continuing after short writes and interrupted calls. Returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The file that a write to `path` would change: the target of a symbolic link, so that a linked settings
// file stays linked. A dangling or unresolvable link is replaced like a plain file.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) return resolved;
    }
    return path;
}

std::string temp_name_for(const std::filesystem::path& target) {
    static std::atomic<unsigned long> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const unsigned long mix = static_cast<unsigned long>(now) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ul);
    return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(mix % 1000000007ul);
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path target = resolve_target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / temp_name_for(target);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);

    auto fail = [&](int errnum) -> Status {
        close_keeping_errno(fd);
        ::unlink(temp.c_str());
        return os_error(errnum);
    };

    // Keep the permission bits of the file being replaced, as an in-place rewrite would.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(errno);
    }
    if (int e = write_all(fd, bytes); e != 0) return fail(e);
    if (int e = fsync_retrying(fd); e != 0) return fail(e);
    if (::close(fd) != 0 && errno != EINTR) {
        const int e = errno;
        ::unlink(temp.c_str());
        return os_error(e);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return os_error(e);
    }
    // Make the rename itself durable; a failure here leaves the new content in place, so it is not one.
    (void)sync_folder(folder);
    return {};
}

Status create_dir_all(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return os_error(ec.value());
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status sync_fd(int fd) {
    if (int e = fsync_retrying(fd); e != 0) return os_error(e);
    return {};
}

Status sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status synced = sync_fd(fd);
    ::close(fd);
    return synced;
}

}  // namespace shell
