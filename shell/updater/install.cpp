#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "shell/base/os_error.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/paths/paths.hpp"
#include "shell/updater/spawn.hpp"

namespace shell::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadFormat = "invalid updater binary format";

// A file in each install folder that marks it as the program's own and names the processes that use it.
// Its first line is the program's identifier, written before anything else goes into the folder; then
// one "pid start-time" line each for the program that made it and, while one runs, the package tool that
// reads from it. A later start removes a folder only when it holds this marker and all of them have ended.
constexpr const char* kUsersFile = "in-use";

// A directory of our own, removed with everything in it when it goes out of scope. The marker goes last,
// so that a process that ends halfway leaves a folder a later start still knows as its own.
class TempDir {
public:
    TempDir() = default;
    explicit TempDir(fs::path p) : path_(std::move(p)) {}
    TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != kUsersFile) entries.push_back(it->path());
        for (const auto& entry : entries) fs::remove_all(entry, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool usable_place(const fs::path& place) {
    std::error_code ec;
    return !place.empty() && fs::is_directory(place, ec);
}

// Stands for a start time that /proc did not show.
constexpr std::string_view kStartUnknown = "-";

// ".NAME-update-": the folders' names carry the program's name, in lower case letters, digits and dashes.
std::string folder_prefix(const InstallFolderOwner& owner) {
    std::string name;
    for (char c : owner.name.empty() ? owner.identifier : owner.name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain || !name.empty()) name += plain ? c : '-';
    }
    while (!name.empty() && name.back() == '-') name.pop_back();
    return "." + (name.empty() ? std::string("app") : name) + "-update-";
}

std::string marker_line(const InstallFolderOwner& owner) {
    return (owner.identifier.empty() ? std::string("app") : owner.identifier) + "\n";
}

// The process's start time (in clock ticks after boot), which tells it apart from a later process with
// the same id. Nothing when /proc does not show it: there is no such process, or it is another user's
// and /proc is mounted with hidepid.
std::optional<std::string> process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The name in parentheses may hold blanks; the fields after it do not. The start time is the 22nd
    // field, the 20th after the name.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return std::nullopt;
    for (int field = 0; field < 20; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    const std::size_t end = stat.find(' ', at + 1);
    return stat.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string user_record(pid_t pid) {
    return std::to_string(pid) + ' ' + process_start_time(pid).value_or(std::string(kStartUnknown)) + '\n';
}

void record_user(const fs::path& dir, pid_t pid) {
    std::ofstream(dir / kUsersFile, std::ios::app) << user_record(pid);
}

// Whether the recorded process may still run. A process that exists but that /proc does not show (hidepid)
// may be the recorded one: it counts as running.
bool may_still_run(long pid, const std::string& started) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const auto now = process_start_time(static_cast<pid_t>(pid));
    return !now || started == kStartUnknown || *now == started;
}

// A folder to remove: it holds the program's marker, and every process it names has ended.
bool folder_left_over(const fs::path& dir, const InstallFolderOwner& owner) {
    std::ifstream in(dir / kUsersFile);
    std::string first;
    if (!std::getline(in, first) || first + '\n' != marker_line(owner)) return false;
    long pid = 0;
    std::string started;
    while (in >> pid >> started)
        if (may_still_run(pid, started)) return false;
    return true;
}

// mkdtemp makes the directory with mode 700 under a fresh, unguessable name. The marker goes in first, so
// that a later start can tell the folder as the program's own whenever this run ends.
Result<TempDir> make_temp_dir(const fs::path& place, const InstallFolderOwner& owner) {
    std::string templ = (place / (folder_prefix(owner) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return os_error(errno);
    TempDir dir{fs::path(templ)};
    const std::string marker = marker_line(owner) + user_record(::getpid());
    const int fd =
        ::open((dir.path() / kUsersFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    std::size_t done = 0;
    while (done < marker.size()) {
        const ssize_t n = ::write(fd, marker.data() + done, marker.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return os_error(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return os_error(errno);
    return dir;
}

Error stopped_error() { return os_error(ECANCELED); }

// Syncs the open file. The exit does not wait for it: a stalled disk would hold the exit for good.
Status sync_unwaited(int fd, Interrupt::Work& work) {
    work.park();
    Status st = sync_fd(fd);
    work.unpark();
    return st;
}

// Writes in pieces, so that the exit stops a large write within a moment.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// Creates `path`, which must not exist yet. With `durable`, the bytes are on the disk before this returns.
Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode, bool durable,
                      Interrupt::Work& work) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    auto fail = [fd](Error e) -> Status {
        ::close(fd);
        return e;
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (work.stopped()) return fail(stopped_error());
        const ssize_t n = ::write(fd, bytes.data() + done, std::min(kWritePiece, bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) return fail(os_error(errno));
    if (durable) {
        if (Status st = sync_unwaited(fd, work); !st.ok()) return fail(std::move(st).take_error());
    }
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

// ---- Debian and RPM packages ----------------------------------------------------------------------

bool has_header(std::span<const std::uint8_t> bytes, std::size_t min_size, std::string_view header) {
    return bytes.size() >= min_size && std::memcmp(bytes.data(), header.data(), header.size()) == 0;
}

// Asks for the password with zenity, else kdialog. True when a dialog ran and succeeded. The dialogs run
// as the user, so they are found on PATH like any program the user starts; each ends with the program.
bool ask_password(detail::SecretBuffer& password, const Interrupt::Work& work, Interrupt* interrupt) {
    static const std::string kText = "Enter your password to install the update:";
    detail::ChildWatch dialog;
    dialog.ends_with_exit = interrupt;
    auto r = detail::run_program_capture(
        {"zenity", "--password", "--title=Authentication Required", "--text=" + kText}, password, dialog);
    if (r.ok() && *r) return true;
    if (work.stopped()) return false;
    r = detail::run_program_capture({"kdialog", "--password", kText}, password, dialog);
    return r.ok() && *r;
}

// The password as the user typed it: zenity and kdialog end their answer with one line feed, which is
// not part of it. Blanks at either end are, and stay.
std::span<const char> typed_password(const detail::SecretBuffer& answer) {
    std::span<const char> typed = answer.view();
    if (!typed.empty() && typed.back() == '\n') typed = typed.first(typed.size() - 1);
    return typed;
}

// A program that runs as root (or starts one) is taken from the system's folders only: a folder on the
// user's PATH that the user can write must not put its own "dpkg" or "sudo" in front of a root prompt.
// The first folder's path stands for a program found in none; starting it then fails as for a missing one.
fs::path system_program(const std::string& name, const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return folders.front() / name;
}

// `text` as one word of a shell script, whatever it holds.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Whether programs may be started from the folder: a file system mounted noexec (a hardened /tmp) refuses
// it to every program, sudo's password helper included.
bool runs_programs(const fs::path& folder) {
    struct statvfs info {};
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) == 0;
}

// The command line of the process, as /proc gives it: each argument followed by a NUL.
std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's parent, or 0 when it cannot be looked at.
pid_t parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // After the name in parentheses: the state, then the parent's id.
    const std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// The processes whose parent is `parent`: from the kernel's list of each of its threads' children, or,
// where /proc does not show that process (mounted with hidepid, which hides a sudo running as root), from
// the parent id of every process it shows.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    const std::string self = "/proc/" + std::to_string(parent);
    std::error_code ec;
    fs::directory_iterator threads(self + "/task", ec);
    if (!ec && fs::exists(self + "/task/" + std::to_string(parent) + "/children", ec)) {
        for (fs::directory_iterator end; !ec && threads != end; threads.increment(ec)) {
            std::ifstream in(threads->path() / "children");
            for (pid_t child = 0; in >> child;) children.push_back(child);
        }
        return children;
    }
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (parent_of(name) == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// How sudo, and only sudo, is given the password: `sudo -A` runs a script that prints what it reads from
// a FIFO in a private folder, and the password stays in this process until sudo runs that script. While
// sudo runs, the FIFO is tried every few milliseconds; once it has a reader while sudo's child is the
// script's reader, the password is written for it and the FIFO's name removed, so that a second ask after
// a refused password finds nothing at once. Where sudo's rules want no password for the tool it never
// runs the script, and the password never leaves this process: any other process that opens the FIFO
// meanwhile reads only its end. The reader waits a limited time, so that a sudo whose program has ended
// meanwhile still ends. The tool's stdin never holds the password.
class Askpass {
public:
    explicit Askpass(std::span<const char> typed) : password_(typed.size() + 1) {
        std::memcpy(password_.data(), typed.data(), typed.size());
        password_.data()[typed.size()] = '\n';
        password_.set_size(typed.size() + 1);
    }
    ~Askpass() {
        ::unlink(script_.c_str());
        ::unlink(fifo_.c_str());
    }
    Askpass(const Askpass&) = delete;
    Askpass& operator=(const Askpass&) = delete;

    // Makes the FIFO and the script in the install's folder, or where that refuses to start programs, in
    // a private folder of its own in the runtime or the cache folder. The script's reader is dd, bounded
    // by timeout, both from the system's folders: the password goes to no program that a folder on PATH
    // could put in its place.
    Status prepare(const fs::path& install_dir, const std::vector<fs::path>& folders,
                   const InstallFolderOwner& owner, Interrupt::Work& work) {
        fs::path folder = install_dir;
        if (!runs_programs(folder)) {
            std::vector<fs::path> places;
            if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/')
                places.emplace_back(run);
            if (auto cache = paths::cache_dir(""); cache.ok()) places.push_back(cache->parent_path());
            for (const auto& place : places) {
                if (!usable_place(place) || !runs_programs(place)) continue;
                auto made = make_temp_dir(place, owner);
                if (!made.ok()) continue;
                own_folder_.emplace(std::move(*made));
                folder = own_folder_->path();
                break;
            }
        }
        fifo_ = folder / "askpass.fifo";
        script_ = folder / "askpass";
        reader_ = {system_program("timeout", folders).string(),
                   kReaderSeconds,
                   system_program("dd", folders).string(),
                   "if=" + fifo_.string(),
                   "bs=4096",
                   "status=none"};
        if (::mkfifo(fifo_.c_str(), 0600) != 0) return os_error(errno);
        std::string script = "#!/bin/sh\nexec";
        for (const auto& word : reader_) script += " " + shell_quoted(word);
        script += " 2>/dev/null\n";
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(script.data());
        return write_new_file(script_, {bytes, script.size()}, 0700, /*durable=*/false, work);
    }
    std::string env() const { return "SUDO_ASKPASS=" + script_.string(); }
    // The private folder made for the script, if any.
    const fs::path* own_folder() const { return own_folder_ ? &own_folder_->path() : nullptr; }

    // One look while `sudo` runs: hands the password over when the script asks for it. False once there
    // is nothing more to do.
    bool offer(pid_t sudo) {
        // Opening for writing without waiting succeeds only while a reader has the FIFO open.
        const int out = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (out < 0) return errno == ENXIO || errno == EINTR;
        if (!sudo_runs_reader(sudo)) {
            ::close(out);  // whoever opened it reads its end
            return true;
        }
        // A read end of our own keeps the write from failing (and raising SIGPIPE) should the reader be
        // gone by now; the bytes then go with the last descriptor.
        const int in = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::unlink(fifo_.c_str());
        if (in >= 0) {
            // All of it fits in the empty pipe at once.
            while (::write(out, password_.data(), password_.size()) < 0 && errno == EINTR) {
            }
            ::close(in);
        }
        ::close(out);
        sodium_memzero(password_.data(), password_.capacity());
        return false;
    }

private:
    static constexpr const char* kReaderSeconds = "30";

    bool sudo_runs_reader(pid_t sudo) const {
        std::string expected;
        for (const auto& word : reader_) expected += word + '\0';
        for (pid_t child : children_of(sudo))
            if (command_line(child) == expected) return true;
        return false;
    }

    detail::SecretBuffer password_;
    std::optional<TempDir> own_folder_;
    fs::path fifo_, script_;
    std::vector<std::string> reader_;
};

// Runs one privileged step. The exit does not wait for it, and its folder stays while it runs: it is left
// to finish, never killed. With `askpass`, sudo is told of it and is given the password when it asks.
Result<bool> run_as_root(const std::vector<std::string>& argv, const fs::path& dir, Interrupt::Work& work,
                         detail::Stdin in = detail::Stdin::Inherit, Askpass* askpass = nullptr) {
    detail::ChildWatch watch;
    watch.started = [&dir, askpass](pid_t pid) {
        record_user(dir, pid);
        if (askpass != nullptr && askpass->own_folder() != nullptr) record_user(*askpass->own_folder(), pid);
    };
    std::vector<std::string> env;
    if (askpass != nullptr) {
        env.push_back(askpass->env());
        watch.while_running = [askpass](pid_t sudo) { return askpass->offer(sudo); };
    }
    work.park();
    auto r = detail::run_program(argv, in, watch, env);
    work.unpark();
    return r;
}

Status run_as_admin(const std::string& tool_name, const std::string& option, const fs::path& dir,
                    const std::string& file, const std::vector<fs::path>& folders,
                    const InstallFolderOwner& owner, Interrupt::Work& work, Interrupt* interrupt) {
    const std::string tool = system_program(tool_name, folders).string();
    const std::string pkexec = system_program("pkexec", folders).string();
    const std::string sudo = system_program("sudo", folders).string();

    auto pk = run_as_root({pkexec, tool, option, file}, dir, work);
    if (pk.ok() && *pk) return {};
    if (work.stopped()) return stopped_error();

    std::optional<Askpass> askpass;
    {
        constexpr std::size_t kMaxPassword = 4096;
        detail::SecretBuffer answer(kMaxPassword);
        if (ask_password(answer, work, interrupt)) askpass.emplace(typed_password(answer));
    }
    if (work.stopped()) return stopped_error();
    if (askpass) {
        if (Status st = askpass->prepare(dir, folders, owner, work); !st.ok()) return st;
        // -k: sudo asks even when it holds a recorded success, and records nothing. Its stdin, and so the
        // tool's, is empty; the password goes only to sudo, through the helper.
        auto r =
            run_as_root({sudo, "-A", "-k", tool, option, file}, dir, work, detail::Stdin::Null, &*askpass);
        askpass.reset();
        if (!r.ok()) return std::move(r).take_error();
        if (*r) return {};
        if (work.stopped()) return stopped_error();
    }
    auto r = run_as_root({sudo, tool, option, file}, dir, work);
    if (!r.ok()) return std::move(r).take_error();
    if (!*r) return err("Failed to install package");
    return {};
}

Status install_system_package(std::span<const std::uint8_t> bytes, PackageKind kind,
                              const std::vector<fs::path>& places, const std::vector<fs::path>& folders,
                              const InstallFolderOwner& owner, Interrupt* interrupt) {
    const bool deb = kind == PackageKind::Deb;
    static constexpr std::array<char, 4> kRpmLead{'\xED', '\xAB', '\xEE', '\xDB'};
    const bool valid = deb ? has_header(bytes, 21, "!<arch>\ndebian-binary")
                           : has_header(bytes, 97, std::string_view(kRpmLead.data(), kRpmLead.size()));
    if (!valid) return err(std::string(kBadFormat));

    Interrupt::Work work(interrupt);
    const char* file_name = deb ? "package.deb" : "package.rpm";
    std::optional<TempDir> dir;
    for (const auto& place : places) {
        if (work.stopped()) return stopped_error();
        if (!usable_place(place)) continue;
        auto made = make_temp_dir(place, owner);
        if (!made.ok()) continue;
        if (!write_new_file(made->path() / file_name, bytes, 0600, /*durable=*/false, work).ok())
            continue;  // made is removed
        dir.emplace(std::move(*made));
        break;
    }
    if (work.stopped()) return stopped_error();
    if (!dir) return err("failed to create temporary directory");
    // When the program ends while a tool runs as root, this thread ends with it and the folder stays for
    // the tool; a later start removes it once the tool has ended.
    return run_as_admin(deb ? "dpkg" : "rpm", deb ? "-i" : "-U", dir->path(),
                        (dir->path() / file_name).string(), folders, owner, work, interrupt);
}

// ---- AppImage ----------------------------------------------------------------------------------------

// An AppImage of type 2 is an ELF file whose identification padding carries "AI" and the type, 2, at
// offset 8. Anything else (a Debian or RPM package, a script, a damaged file) would leave a program that
// does not start.
bool is_appimage(std::span<const std::uint8_t> head) {
    static constexpr std::array<std::uint8_t, 11> kMagic{0x7F, 'E', 'L', 'F', 0, 0, 0, 0, 'A', 'I', 0x02};
    if (head.size() < kMagic.size()) return false;
    for (std::size_t i = 0; i < kMagic.size(); ++i)
        if ((i < 4 || i >= 8) && head[i] != kMagic[i]) return false;
    return true;
}

Result<bool> file_is_appimage(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return os_error(errno);
    std::array<std::uint8_t, 16> head{};
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    const int e = errno;
    ::close(fd);
    if (n < 0) return os_error(e);
    return is_appimage(std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(n)));
}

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
Status extract_appimage(std::span<const std::uint8_t> bytes, const fs::path& target, mode_t mode,
                        Interrupt::Work& work) {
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
    auto fail = [fd](Error e) -> Status {
        ::close(fd);
        return e;
    };
    for (;;) {
        if (work.stopped()) return fail(stopped_error());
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
    if (Status st = sync_unwaited(fd, work); !st.ok()) return fail(std::move(st).take_error());
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

Status install_appimage(std::span<const std::uint8_t> bytes, const fs::path& target,
                        const std::vector<fs::path>& places, const InstallFolderOwner& owner,
                        Interrupt* interrupt) {
    struct stat target_info {};
    if (::stat(target.c_str(), &target_info) != 0) return os_error(errno);
    const mode_t mode = target_info.st_mode & 07777;
    const bool archive = bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08;
    if (!archive && !is_appimage(bytes)) return err(std::string(kBadFormat));

    Interrupt::Work work(interrupt);
    // The new file is made on the running one's file system, so that one rename puts it in place. A place
    // on the same device may still be another mount (a bind mount), which only the rename tells: then the
    // next place is tried.
    for (const auto& place : places) {
        if (work.stopped()) return stopped_error();
        if (!usable_place(place)) continue;
        auto dir = make_temp_dir(place, owner);
        if (!dir.ok()) return std::move(dir).take_error();
        struct stat dir_info {};
        if (::stat(dir->path().c_str(), &dir_info) != 0) return os_error(errno);
        if (dir_info.st_dev != target_info.st_dev) continue;  // removed as `dir` goes
        if (::chmod(dir->path().c_str(), 0700) != 0) return os_error(errno);

        // Written whole, checked and on the disk before the running program is touched. Every failure
        // up to the rename leaves the running file as it was; the new one goes with the folder. An exit
        // that comes while the new file is synced stops the install before the rename.
        const fs::path fresh = dir->path() / "new_app.AppImage";
        Status st = archive ? extract_appimage(bytes, fresh, mode, work)
                            : write_new_file(fresh, bytes, mode, /*durable=*/true, work);
        if (!st.ok()) return st;
        if (archive) {
            auto image = file_is_appimage(fresh);
            if (!image.ok()) return std::move(image).take_error();
            if (!*image) return err(std::string(kBadFormat));
        }
        if (work.stopped()) return stopped_error();

        // One rename replaces the running file: its path holds the old program or the new one at every
        // moment, so no copy of the old one is needed to put it back. The exit waits for this step (the
        // work is counted unless the exit has come, which the check above saw).
        if (::rename(fresh.c_str(), target.c_str()) != 0) {
            if (errno == EXDEV) continue;
            return os_error(errno);
        }
        // The new version is in place whatever follows: a folder that cannot be synced (some file
        // systems refuse it) does not make the install a failure, and the exit does not wait for it.
        work.park();
        (void)sync_folder(target.parent_path());
        work.unpark();
        return {};
    }
    return err("temp directory is not on the same mount point as the AppImage");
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
        // The AppImage's own folder first: it is the one place always on the AppImage's mount.
        places.insert(places.begin(), appimage_target.parent_path());
    else
        places.emplace_back("/var/tmp");
    return places;
}

Status install_package(const VerifiedPackage& package, const InstallOptions& options) {
    const auto places = options.temp_dirs.empty() ? default_temp_dirs(options.kind, options.appimage_target)
                                                  : options.temp_dirs;
    if (options.kind == PackageKind::AppImage)
        return install_appimage(package.bytes(), options.appimage_target, places, options.owner,
                                options.interrupt);
    static const std::vector<fs::path> kSystemFolders{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    return install_system_package(package.bytes(), options.kind, places,
                                  options.program_folders.empty() ? kSystemFolders : options.program_folders,
                                  options.owner, options.interrupt);
}

void remove_stale_install_dirs(const std::vector<fs::path>& places, const InstallFolderOwner& owner) {
    const std::string prefix = folder_prefix(owner);
    const uid_t me = ::getuid();
    for (const auto& place : places) {
        if (!usable_place(place)) continue;
        std::error_code ec;
        for (fs::directory_iterator it(place, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& dir = it->path();
            if (!dir.filename().string().starts_with(prefix)) continue;
            struct stat info {};
            if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
            if (!folder_left_over(dir, owner)) continue;
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }
}

std::vector<fs::path> install_places(const fs::path& appimage_target) {
    auto places = default_temp_dirs(PackageKind::AppImage, appimage_target);
    places.emplace_back("/var/tmp");
    return places;
}

}  // namespace shell::updater
