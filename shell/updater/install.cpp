#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/base/os_error.hpp"
#include "shell/updater/spawn.hpp"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadFormat = "invalid updater binary format";

// A directory of our own, removed with everything in it when it goes out of scope.
class TempDir {
public:
    TempDir() = default;
    explicit TempDir(fs::path p) : path_(std::move(p)) {}
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }
    // Keeps the directory: it is no longer removed.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

bool usable_place(const fs::path& place) {
    std::error_code ec;
    return !place.empty() && fs::is_directory(place, ec);
}

// mkdtemp makes the directory with mode 700 under a fresh, unguessable name.
Result<TempDir> make_temp_dir(const fs::path& place) {
    std::string templ = (place / ".app-update-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return os_error(errno);
    return TempDir(fs::path(templ));
}

// Creates `path`, which must not exist yet; `created` tells whether a (possibly partial) file is left.
Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode, bool& created) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    created = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return os_error(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        return os_error(e);
    }
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

// ---- Debian and RPM packages ----------------------------------------------------------------------

bool has_header(std::span<const std::uint8_t> bytes, std::size_t min_size, std::string_view header) {
    return bytes.size() >= min_size && std::memcmp(bytes.data(), header.data(), header.size()) == 0;
}

// Asks for the password with zenity, else kdialog. True when a dialog ran and succeeded.
bool ask_password(detail::SecretBuffer& password) {
    static const std::string kText = "Enter your password to install the update:";
    auto r = detail::run_program_capture(
        {"zenity", "--password", "--title=Authentication Required", "--text=" + kText}, password);
    if (r.ok() && *r) return true;
    r = detail::run_program_capture({"kdialog", "--password", kText}, password);
    return r.ok() && *r;
}

// Leaves the password trimmed of white space at both ends and followed by a line feed, in place.
void trim_and_terminate(detail::SecretBuffer& password) {
    char* p = password.data();
    std::size_t begin = 0, end = password.size();
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (begin < end && blank(p[begin])) ++begin;
    while (end > begin && blank(p[end - 1])) --end;
    std::memmove(p, p + begin, end - begin);
    // The capacity keeps one byte beyond what the dialog may fill, so the line feed always fits.
    p[end - begin] = '\n';
    password.set_size(end - begin + 1);
}

Status run_as_admin(const std::string& tool, const std::string& option, const std::string& file) {
    auto pk = detail::run_program({"pkexec", tool, option, file});
    if (pk.ok() && *pk) return {};

    constexpr std::size_t kMaxPassword = 4096;
    detail::SecretBuffer password(kMaxPassword + 1);
    bool with_password = false;
    {
        // The answer is read into a buffer one byte smaller than `password`, so the line feed fits.
        detail::SecretBuffer answer(kMaxPassword);
        if (ask_password(answer)) {
            std::memcpy(password.data(), answer.data(), answer.size());
            password.set_size(answer.size());
            with_password = true;
        }
    }
    if (with_password) {
        trim_and_terminate(password);
        auto r = detail::run_program_with_input({"sudo", "-S", tool, option, file}, password.view());
        if (!r.ok()) return std::move(r).take_error();
        if (*r) return {};
    }
    auto r = detail::run_program({"sudo", tool, option, file});
    if (!r.ok()) return std::move(r).take_error();
    if (!*r) return err("Failed to install package");
    return {};
}

Status install_system_package(std::span<const std::uint8_t> bytes, PackageKind kind,
                              const std::vector<fs::path>& places) {
    const bool deb = kind == PackageKind::Deb;
    static constexpr std::array<char, 4> kRpmLead{'\xED', '\xAB', '\xEE', '\xDB'};
    const bool valid = deb ? has_header(bytes, 21, "!<arch>\ndebian-binary")
                           : has_header(bytes, 97, std::string_view(kRpmLead.data(), kRpmLead.size()));
    if (!valid) return err(std::string(kBadFormat));

    const char* file_name = deb ? "package.deb" : "package.rpm";
    std::optional<TempDir> dir;
    for (const auto& place : places) {
        if (!usable_place(place)) continue;
        auto made = make_temp_dir(place);
        if (!made.ok()) continue;
        bool created = false;
        if (!write_new_file(made->path() / file_name, bytes, 0600, created).ok())
            continue;  // made is removed
        dir.emplace(std::move(*made));
        break;
    }
    if (!dir) return err("failed to create temporary directory");
    return run_as_admin(deb ? "dpkg" : "rpm", deb ? "-i" : "-U", (dir->path() / file_name).string());
}

// ---- AppImage ----------------------------------------------------------------------------------------

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

std::string archive_error_text(archive* a) {
    if (const char* s = archive_error_string(a)) return s;
    const int e = archive_errno(a);
    return e > 0 ? os_error_text(e) : std::string("the archive could not be read");
}

// Writes the first regular file whose name ends in ".AppImage" to `target`, a path that must not exist.
// `created` tells the caller whether a (possibly partial) file was left at `target`.
Status extract_appimage(std::span<const std::uint8_t> bytes, const fs::path& target, mode_t mode,
                        bool& created) {
    ArchiveReader r;
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    if (archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return err(archive_error_text(r.a));
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(r.a, &entry);
        if (rc == ARCHIVE_EOF) return err("binary for the current target not found in the archive");
        if (rc < ARCHIVE_WARN) return err(archive_error_text(r.a));
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG) continue;
        if (fs::path(name).extension() == ".AppImage") break;
    }

    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    created = true;
    auto fail = [fd](Error e) -> Status {
        ::close(fd);
        return e;
    };
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(r.a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(Error(archive_error_text(r.a)));
        // Sparse entries skip ahead; pwrite leaves the hole.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, static_cast<const char*>(block) + done, size - done,
                                       static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    // A sparse tail is not written by the loop; the file must still have the entry's full length.
    if (::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) return fail(os_error(errno));
    if (::fchmod(fd, mode) != 0) return fail(os_error(errno));
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

Status install_appimage(std::span<const std::uint8_t> bytes, const fs::path& target,
                        const std::vector<fs::path>& places) {
    struct stat target_info {};
    if (::stat(target.c_str(), &target_info) != 0) return os_error(errno);
    const mode_t mode = target_info.st_mode & 07777;

    // The running file is moved aside, not copied, so the directory must be on the target's file system.
    std::optional<TempDir> dir;
    for (const auto& place : places) {
        if (!usable_place(place)) continue;
        auto made = make_temp_dir(place);
        if (!made.ok()) return std::move(made).take_error();
        struct stat dir_info {};
        if (::stat(made->path().c_str(), &dir_info) != 0) return os_error(errno);
        if (dir_info.st_dev != target_info.st_dev) continue;  // removed as `made` goes
        dir.emplace(std::move(*made));
        break;
    }
    if (!dir) return err("temp directory is not on the same mount point as the AppImage");
    if (::chmod(dir->path().c_str(), 0700) != 0) return os_error(errno);

    const fs::path saved = dir->path() / "current_app.AppImage";
    if (::rename(target.c_str(), saved.c_str()) != 0) return os_error(errno);

    const bool archive = bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08;
    bool created = false;
    Status st;
    if (archive) {
        st = extract_appimage(bytes, target, mode, created);
    } else {
        st = write_new_file(target, bytes, mode, created);
    }
    if (!st.ok()) {
        // Put the running AppImage back in place of whatever part of the new one was written.
        if (created) ::unlink(target.c_str());
        if (::rename(saved.c_str(), target.c_str()) != 0) {
            // The saved file is now the only copy of the program: it must outlive the temporary directory.
            const std::string why = os_error_text(errno);
            dir->keep();
            return err(st.error() + "; the running AppImage could not be put back (" + why +
                       ") and is kept at " + saved.string());
        }
        return st;
    }
    return {};  // the old AppImage goes with the temporary directory
}

}  // namespace

std::optional<PackageKind> parse_package_kind(std::string_view mark) {
    if (mark == "appimage") return PackageKind::AppImage;
    if (mark == "deb") return PackageKind::Deb;
    if (mark == "rpm") return PackageKind::Rpm;
    return std::nullopt;
}

std::string_view package_kind_name(PackageKind kind) {
    switch (kind) {
        case PackageKind::Deb:
            return "deb";
        case PackageKind::Rpm:
            return "rpm";
        case PackageKind::AppImage:
            break;
    }
    return "appimage";
}

PackageKind install_kind_for_mark(std::string_view mark) {
    return parse_package_kind(mark).value_or(PackageKind::AppImage);
}

fs::path appimage_install_target(const char* appimage_env) {
    if (appimage_env != nullptr && *appimage_env != '\0') return fs::path(appimage_env);
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

std::vector<fs::path> default_temp_dirs(PackageKind kind, const fs::path& appimage_target) {
    std::vector<fs::path> places;
    std::error_code ec;
    places.push_back(fs::temp_directory_path(ec));
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && cache[0] == '/')
        places.emplace_back(cache);
    else if (home != nullptr && home[0] == '/')
        places.push_back(fs::path(home) / ".cache");
    else
        places.emplace_back();
    if (kind == PackageKind::AppImage)
        places.push_back(appimage_target.parent_path());
    else
        places.emplace_back("/var/tmp");
    return places;
}

Status install_package(const VerifiedPackage& package, const InstallOptions& options) {
    const auto places = options.temp_dirs.empty() ? default_temp_dirs(options.kind, options.appimage_target)
                                                  : options.temp_dirs;
    if (options.kind == PackageKind::AppImage)
        return install_appimage(package.bytes(), options.appimage_target, places);
    return install_system_package(package.bytes(), options.kind, places);
}

}  // namespace shell::updater
