#include "shell/paths/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "shell/base/os_error.hpp"
#include "shell/paths/open_nonblocking.hpp"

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

// The file that a write to `path` would change: the target of a symbolic link to a regular file, so that a
// linked settings file stays linked. A link to anything else (a device, a FIFO: the rename would put a
// file in its place, /dev/zero's for a writer that may), and a dangling or unresolvable one, is replaced
// like a plain file.
std::filesystem::path resolve_target(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec && ::stat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return resolved;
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

// The whole of the open file, which is closed: only a regular file of at most max_bytes.
Result<std::string> read_regular_file(int fd, std::size_t max_bytes) {
    auto fail = [fd](Error e) -> Result<std::string> {
        ::close(fd);
        return e;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(err("not a regular file"));
    const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return fail(err(too_large));
    // The size is only a hint (files in /proc say 0, and a file may grow meanwhile); one byte past the
    // bound is asked for, to tell a file that is too large.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got > max_bytes) return fail(err(too_large));
            out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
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

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = open_nonblocking(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return os_error(errno);
    return read_regular_file(fd, max_bytes);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
    const int fd = open_nonblocking(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::optional<std::string>();
    if (fd < 0) return os_error(errno);
    auto bytes = read_regular_file(fd, max_bytes);
    if (!bytes.ok()) return std::move(bytes).take_error();
    return std::optional<std::string>(std::move(*bytes));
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
