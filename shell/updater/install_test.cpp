#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/updater/install.hpp"
#include "shell/updater/testing/fixtures.hpp"

namespace {

// A sync that a test holds, as a stalled disk would: fsync of a file whose path ends in `path_end` waits
// until the test releases it (or for a minute at most, so that a fault cannot hang the run).
struct SyncHold {
    std::mutex mu;
    std::condition_variable changed;
    std::string path_end;  // empty: no hold
    bool began = false, ended = false, released = false;

    void hold(std::string end) {
        std::lock_guard lock(mu);
        path_end = std::move(end);
        began = ended = released = false;
    }
    bool wait_held() {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return began; });
    }
    bool still_held() {
        std::lock_guard lock(mu);
        return began && !ended;
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        path_end.clear();
        changed.notify_all();
    }
    void on_sync(int fd) {
        char path[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
        std::unique_lock lock(mu);
        if (path_end.empty() || n <= 0 ||
            !std::string_view(path, static_cast<std::size_t>(n)).ends_with(path_end))
            return;
        began = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        ended = true;
    }
};
SyncHold sync_hold;

}  // namespace

// Every fsync of the test program comes here first (the program's own definition goes before the C
// library's), so that a test can hold the install's syncs.
extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    sync_hold.on_sync(fd);
    return real(fd);
}

namespace {

// Whose folders the tests' installs make: ".example-update-XXXXXX", marked "org.example.app".
const shell::updater::InstallFolderOwner kOwner{"Example", "org.example.app"};

using namespace shell::testing;
using shell::updater::InstallOptions;
using shell::updater::Interrupt;
using shell::updater::PackageKind;

struct Entry {
    std::string name, content;
    bool directory = false;
};

// A gzip-compressed tar archive built in memory.
std::string tar_gz(const std::vector<Entry>& entries) {
    std::string out(1 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(a, entry);
        archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions(); }

// Bytes that open like an AppImage of type 2: the ELF identification with "AI" and 2 at offset 8.
std::string appimage(const std::string& rest) {
    return std::string(
               "\x7f"
               "ELF\x02\x01\x01\x00"
               "AI\x02\x00\x00\x00\x00\x00",
               16) +
           rest;
}

class Install : public testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_folder_ = new TempFolder;
        key_ = new MinisignKey(keys_folder_->path);
    }
    static void TearDownTestSuite() {
        delete key_;
        delete keys_folder_;
    }

    void SetUp() override {
        fs::create_directories(tmp_);
        fs::create_directories(bin_);
        fs::create_directories(sys_);
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
    }
    void TearDown() override {
        if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
    }

    static shell::updater::VerifiedPackage signed_package(const std::string& bytes) {
        auto pkg =
            shell::updater::verify_package(std::string(bytes), key_->sign(bytes), key_->public_key_base64());
        if (!pkg.ok()) throw std::runtime_error(pkg.error());
        return std::move(pkg).value();
    }

    shell::Status install(const std::string& bytes, PackageKind kind) {
        auto pkg = signed_package(bytes);
        InstallOptions options{kind, target_, {tmp_}, {sys_}, nullptr, kOwner};
        return shell::updater::install_package(pkg, options);
    }

    bool tmp_is_empty() const { return fs::is_empty(tmp_); }

    static inline TempFolder* keys_folder_ = nullptr;
    static inline MinisignKey* key_ = nullptr;
    TempFolder folder_;
    fs::path tmp_ = folder_.path / "tmp";
    fs::path bin_ = folder_.path / "bin";  // PATH
    fs::path sys_ = folder_.path / "sys";  // the system folders
    fs::path target_ = folder_.path / "apps" / "App.AppImage";
    std::optional<std::string> saved_path_;
};

// ---- AppImage --------------------------------------------------------------------------------------

class AppImageInstall : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        fs::create_directories(target_.parent_path());
        write_file(target_, "running version", fs::perms(0751));
    }
    void expect_running_version_back() {
        EXPECT_EQ(read_text(target_), "running version");
        EXPECT_EQ(mode_of(target_), fs::perms(0751));
        EXPECT_TRUE(tmp_is_empty());
    }
};

TEST_F(AppImageInstall, PlainBytesReplaceTheTargetAndKeepItsMode) {
    const auto st = install(appimage("new version"), PackageKind::AppImage);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(target_), appimage("new version"));
    EXPECT_EQ(mode_of(target_), fs::perms(0751));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(AppImageInstall, ArchiveGivesItsFirstAppImageFile) {
    const auto archive = tar_gz({{"README", "read me"},
                                 {"odd.AppImage", "", /*directory=*/true},
                                 {"bin/App_2.AppImage", appimage("new version from archive")},
                                 {"Other.AppImage", appimage("second")}});
    const auto st = install(archive, PackageKind::AppImage);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(target_), appimage("new version from archive"));
    EXPECT_EQ(mode_of(target_), fs::perms(0751));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(AppImageInstall, FailedInstallsLeaveTheRunningAppImage) {
    const std::string bad_format = "invalid updater binary format";
    struct Case {
        const char* what;
        std::string bytes, expected;  // expected empty: any text
    } cases[] = {
        // Signed bytes that are not an AppImage would leave a program that does not start.
        {"Debian package", "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n",
         bad_format},
        {"RPM package", std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r'), bad_format},
        {"plain text", "#!/bin/sh\necho not an AppImage\n", bad_format},
        {"ELF without the AppImage mark",
         std::string("\x7f"
                     "ELF\x02\x01\x01\x00",
                     8) +
             std::string(64, '\0'),
         bad_format},
        {"archive whose AppImage is not one", tar_gz({{"App.AppImage", "#!/bin/sh\n"}}), bad_format},
        {"archive without an AppImage", tar_gz({{"App.appimage", appimage("x")}, {"App", "y"}}),
         "binary for the current target not found in the archive"},
        {"damaged archive", std::string("\x1f\x8b\x08", 3) + std::string(64, 'z'), ""},
        {"archive cut short", tar_gz({{"App.AppImage", appimage(std::string(100000, 'a'))}}).substr(0, 200),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto st = install(c.bytes, PackageKind::AppImage);
        ASSERT_FALSE(st.ok());
        if (c.expected.empty()) {
            EXPECT_FALSE(st.error().empty());
        } else {
            EXPECT_EQ(st.error(), c.expected);
        }
        expect_running_version_back();
    }
}

TEST_F(AppImageInstall, WriteFailureLeavesTheRunningAppImage) {
    auto pkg =
        signed_package(appimage("a new version longer than the file size limit" + std::string(400, '.')));
    // Writes past the soft file-size limit fail with EFBIG once SIGXFSZ is ignored. The folder's marker
    // fits below it.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 256;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto st =
        shell::updater::install_package(pkg, InstallOptions{PackageKind::AppImage, target_, {tmp_}, {}});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "File too large (os error 27)");
    expect_running_version_back();
}

TEST_F(AppImageInstall, MissingTargetIsAnOsError) {
    fs::remove(target_);
    const auto st = install(appimage("new version"), PackageKind::AppImage);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST_F(AppImageInstall, TemporaryPlaceMustShareTheTargetsFileSystem) {
    struct stat a {
    }, b{};
    if (stat("/dev/shm", &b) != 0 || stat(target_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to try";
    auto pkg = signed_package(appimage("new version"));
    const auto st = shell::updater::install_package(
        pkg, InstallOptions{PackageKind::AppImage, target_, {folder_.path / "absent", "/dev/shm"}, {}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(read_text(target_), "running version");
}

// The exit comes while a sync holds the install, as on a stalled disk: it does not wait for the sync, and
// the AppImage is whole. Before the rename the install goes no further; after it, the new one stays.
TEST_F(AppImageInstall, ExitDuringASyncNeitherWaitsNorCutsTheInstall) {
    struct Case {
        const char* what;
        std::string held;  // the end of the synced file's path
        bool installed;
    } cases[] = {
        {"the new file, written whole, before the rename", "/new_app.AppImage", false},
        {"the AppImage's folder, after the rename", "/apps", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target_, "running version", fs::perms(0751));
        auto pkg = signed_package(appimage("new version"));
        Interrupt interrupt;
        sync_hold.hold(c.held);
        shell::Status st;
        std::thread install([&] {
            st = shell::updater::install_package(
                pkg, InstallOptions{PackageKind::AppImage, target_, {tmp_}, {}, &interrupt, kOwner});
        });
        ASSERT_TRUE(sync_hold.wait_held());
        interrupt.trigger();
        EXPECT_TRUE(sync_hold.still_held()) << "the exit waited for the sync";
        sync_hold.release();
        install.join();
        if (c.installed) {
            EXPECT_TRUE(st.ok()) << st.error();
            EXPECT_EQ(read_text(target_), appimage("new version"));
            EXPECT_TRUE(tmp_is_empty());
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), "Operation canceled (os error 125)");
            expect_running_version_back();
        }
    }
}

constexpr const char* kInMountNamespace = "VINTREL_INSTALL_TEST_IN_MOUNT_NAMESPACE";

enum class MountNamespace { Here, RanThere, Unavailable };

// Where the current test may mount: Here in the run inside a user and mount namespace of its own; outside
// it, runs the test again there (RanThere: it passed when it ended with 0), or gives Unavailable where
// the system allows no such namespace.
MountNamespace own_mount_namespace() {
    if (std::getenv(kInMountNamespace) != nullptr) return MountNamespace::Here;
    if (run({"unshare", "-rm", "true"}) != 0) return MountNamespace::Unavailable;
    const std::string self = shell::testing::self_exe();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    ::setenv(kInMountNamespace, "1", 1);
    const int rc = run({"unshare", "-rm", self,
                        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    ::unsetenv(kInMountNamespace);
    EXPECT_EQ(rc, 0);
    return MountNamespace::RanThere;
}

// The AppImage's folder seen through a bind mount: a temporary place on the same device is still another
// mount, the rename into place fails with EXDEV, and the install goes on to the next place. Runs again in
// a user and mount namespace of its own, where it may bind-mount.
TEST_F(AppImageInstall, BindMountedFolderFallsThroughToTheNextPlace) {
    switch (own_mount_namespace()) {
        case MountNamespace::Unavailable:
            GTEST_SKIP() << "no user and mount namespaces here";
        case MountNamespace::RanThere:
            return;
        case MountNamespace::Here:
            break;
    }
    const fs::path view = folder_.path / "view";
    fs::create_directories(view);
    ASSERT_EQ(::mount(target_.parent_path().c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
    const fs::path seen = view / target_.filename();
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(seen.c_str(), &a), 0);
    ASSERT_EQ(::stat(tmp_.c_str(), &b), 0);
    ASSERT_EQ(a.st_dev, b.st_dev);

    auto pkg = signed_package(appimage("new version"));
    const auto st =
        shell::updater::install_package(pkg, InstallOptions{PackageKind::AppImage, seen, {tmp_, view}, {}});
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(seen), appimage("new version"));
    EXPECT_EQ(mode_of(seen), fs::perms(0751));
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(view), fs::directory_iterator()), 1);
    ::umount(view.c_str());
}

// ---- Debian and RPM packages ---------------------------------------------------------------------

const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string kRpm = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r');

class SystemPackageInstall : public Install {
protected:
    // Which runs the sudo stand-in wants a password for.
    enum class Password { Always, Never, NotForTheTool };

    // A stand-in that logs its name and arguments (a path argument as "<dir>/" and its file name, with the
    // file's content saved beside the log), prints `output` and exits with `status`. The sudo stand-in
    // behaves as a sudo that keeps no timestamp. When `password` wants one for the command (the tool, dpkg
    // or rpm, is its first word), -A runs $SUDO_ASKPASS and takes a line of its output as the password,
    // logged to "sudo.password"; a `status` other than 0 refuses it, after which it asks once more, as
    // sudo does, and logs that answer too; when it wants none, it tries to read the password's FIFO instead.
    // With -A it then runs the command in its place; plain sudo, which has no terminal here, only exits
    // with `status`. The dpkg and rpm stand-ins record their stdin.
    void stand_in(const fs::path& folder, const std::string& name, int status, const std::string& output = "",
                  Password password = Password::Always) {
        const auto log = folder_.path / "calls.log";
        std::string script =
            "#!/bin/sh\nlog='" + log.string() + "'\nprintf '%s' '" + name + "' >> \"$log\"\n";
        script += "for a in \"$@\"; do\n  case \"$a\" in\n";
        script += "    /*) printf ' [<dir>/%s]' \"${a##*/}\" >> \"$log\"; printf '%s' \"$a\" > '" +
                  (folder_.path / "package.path").string() + "'; [ -f \"$a\" ] && /bin/cat \"$a\" > '" +
                  (folder_.path / "package.copy").string() + "' ;;\n";
        script += "    *) printf ' [%s]' \"$a\" >> \"$log\" ;;\n  esac\ndone\necho >> \"$log\"\n";
        if (name == "sudo") {
            const std::string status_text = std::to_string(status);
            const std::string ask = "{ IFS= read -r pw; printf '%s\\n' \"$pw\" >> '" +
                                    (folder_.path / "sudo.password").string() + "'; }\n";
            script += "A=\nwhile [ \"${1#-}\" != \"$1\" ]; do\n  [ \"$1\" = -A ] && A=1\n  shift\ndone\n";
            script += "[ -z \"$A\" ] && exit " + status_text + "\n";
            script += "printf '%s' \"$SUDO_ASKPASS\" > '" + (folder_.path / "askpass.path").string() + "'\n";
            std::string wants = password == Password::Always ? "true" : "false";
            if (password == Password::NotForTheTool)
                wants = "case \"${1##*/}\" in dpkg|rpm) false ;; *) true ;; esac";
            script += "if " + wants + "; then\n  \"$SUDO_ASKPASS\" | " + ask;
            script += "  if [ " + status_text + " != 0 ]; then \"$SUDO_ASKPASS\" | " + ask + "    exit " +
                      status_text + "\n  fi\n";
            // Not asking, it tries every FIFO beside the helper and the package for a second, as another
            // process of the user could, and logs what it finds to "stolen".
            script += "else\n  for a in \"$@\"; do package=$a; done\n";
            script += "  for f in \"${SUDO_ASKPASS%/*}\"/* \"${package%/*}\"/*; do\n";
            script += "    [ -p \"$f\" ] && /usr/bin/timeout 1 /bin/cat \"$f\" >> '" +
                      (folder_.path / "stolen").string() + "'\n  done\nfi\n";
            script += "\"$@\"\nexit $?\n";
        }
        if (name == "dpkg" || name == "rpm")
            script += "/bin/cat > '" + (folder_.path / (name + ".stdin")).string() + "'\n";
        if (!output.empty()) script += "printf '%s' '" + output + "'\n";
        script += "exit " + std::to_string(status) + "\n";
        write_file(folder / name, script, fs::perms(0755));
    }

    // The privileged programs come from sys_, the dialogs from PATH (bin_), which also holds decoys of
    // the privileged ones: they must never run. A missing stand-in is a program that cannot be started.
    shell::Status install_with_stand_ins(const std::string& bytes, PackageKind kind,
                                         Interrupt* interrupt = nullptr) {
        for (const char* decoy : {"pkexec", "sudo", "dpkg", "rpm"})
            write_file(bin_ / decoy,
                       "#!/bin/sh\necho decoy >> '" + (folder_.path / "calls.log").string() + "'\n",
                       fs::perms(0755));
        // The password helper's reader and its time limit, the programs from the system folder that are not
        // stand-ins.
        for (const std::string tool : {"dd", "timeout"})
            if (!fs::exists(sys_ / tool))
                fs::create_symlink(fs::exists("/usr/bin/" + tool) ? "/usr/bin/" + tool : "/bin/" + tool,
                                   sys_ / tool);
        auto pkg = signed_package(bytes);
        setenv("PATH", bin_.c_str(), 1);
        const auto st = shell::updater::install_package(
            pkg, InstallOptions{kind, target_, {tmp_}, {sys_}, interrupt, kOwner});
        setenv("PATH", saved_path_->c_str(), 1);
        return st;
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string all = read_text(folder_.path / "calls.log");
        for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(all.substr(start, nl - start));
        return out;
    }
};

const std::string kZenity =
    "zenity [--password] [--title=Authentication Required] [--text=Enter your password to install the "
    "update:]";
const std::string kKdialog = "kdialog [--password] [Enter your password to install the update:]";
const std::string kPkexec = "pkexec [<dir>/dpkg] [-i] [<dir>/package.deb]";
const std::string kSudoA = "sudo [-A] [-k] [<dir>/dpkg] [-i] [<dir>/package.deb]";
const std::string kDpkg = "dpkg [-i] [<dir>/package.deb]";
const std::string kPlainSudo = "sudo [<dir>/dpkg] [-i] [<dir>/package.deb]";

TEST_F(SystemPackageInstall, EscalationOrder) {
    struct StandIn {
        bool in_path;  // a dialog, found on PATH; else a privileged program from the system folder
        int status;
        std::string output;
        Password password = Password::Always;
    };
    struct Case {
        const char* what;
        std::map<std::string, StandIn> stand_ins;
        std::string expected_error;  // empty: success
        std::vector<std::string> expected_calls;
        std::string expected_sudo_password;  // each line sudo was given
    } cases[] = {
        {"pkexec succeeds",
         {{"pkexec", {false, 0, ""}}, {"zenity", {true, 0, "pw"}}, {"sudo", {false, 0, ""}}},
         "",
         {kPkexec},
         ""},
        {"pkexec fails, a sudo that keeps no timestamp takes the zenity password as typed and runs the tool",
         {{"pkexec", {false, 126, ""}},
          {"zenity", {true, 0, " pass word \n"}},
          {"kdialog", {true, 0, "no"}},
          {"sudo", {false, 0, ""}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         " pass word \n"},
        {"a sudo that needs no password is not given it, and the tool still never sees it",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::Never}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         ""},
        {"the tool runs without a password but `true` needs one: nobody is given it",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::NotForTheTool}},
          {"dpkg", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg},
         ""},
        {"the tool fails under sudo -A: plain sudo",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 0, "hunter2"}},
          {"sudo", {false, 0, "", Password::Never}},
          {"dpkg", {false, 1, ""}}},
         "",
         {kPkexec, kZenity, kSudoA, kDpkg, kPlainSudo},
         ""},
        {"no pkexec, zenity cancelled, kdialog password refused by sudo, whose second ask finds nothing at "
         "once, plain sudo",
         {{"zenity", {true, 1, ""}}, {"kdialog", {true, 0, "hunter2\n"}}, {"sudo", {false, 1, ""}}},
         "Failed to install package",
         {kZenity, kKdialog, kSudoA, kPlainSudo},
         "hunter2\n\n"},
        {"both dialogs cancelled: plain sudo",
         {{"pkexec", {false, 1, ""}},
          {"zenity", {true, 1, ""}},
          {"kdialog", {true, 1, ""}},
          {"sudo", {false, 0, ""}}},
         "",
         {kPkexec, kZenity, kKdialog, kPlainSudo},
         ""},
        {"nothing to run outside PATH", {}, "No such file or directory (os error 2)", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& folder : {bin_, sys_}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        for (const char* file : {"calls.log", "sudo.password", "dpkg.stdin", "package.copy", "stolen"})
            fs::remove(folder_.path / file);
        for (const auto& [name, s] : c.stand_ins)
            stand_in(s.in_path ? bin_ : sys_, name, s.status, s.output, s.password);

        const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.expected_error);
        }
        const auto log = calls();
        EXPECT_EQ(log, c.expected_calls);
        EXPECT_EQ(read_text(folder_.path / "sudo.password"), c.expected_sudo_password);
        // The package tool's stdin is empty: the password never reaches it or its scripts.
        if (fs::exists(folder_.path / "dpkg.stdin")) {
            EXPECT_EQ(read_text(folder_.path / "dpkg.stdin"), "");
        }
        for (const auto& line : log) {
            EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
            EXPECT_EQ(line.find("pass word"), std::string::npos) << line;
        }
        // Nothing of the password waited where a sudo that did not ask could read it.
        EXPECT_EQ(read_text(folder_.path / "stolen"), "");
        if (!log.empty()) {
            // The tools were handed the verified bytes from a private folder that is gone afterwards.
            EXPECT_EQ(read_text(folder_.path / "package.copy"), kDeb);
            const fs::path given = read_text(folder_.path / "package.path");
            EXPECT_EQ(given.parent_path().parent_path(), tmp_);
            EXPECT_FALSE(fs::exists(given.parent_path()));
        }
    }
}

TEST_F(SystemPackageInstall, RpmUsesRpmUpgrade) {
    stand_in(sys_, "pkexec", 0);
    stand_in(sys_, "rpm", 0);
    const auto st = install_with_stand_ins(kRpm, PackageKind::Rpm);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(calls(), std::vector<std::string>{"pkexec [<dir>/rpm] [-U] [<dir>/package.rpm]"});
    EXPECT_EQ(read_text(folder_.path / "package.copy"), kRpm);
}

TEST_F(SystemPackageInstall, WrongPackageFormatIsRefusedBeforeAnythingRuns) {
    stand_in(sys_, "pkexec", 0);
    struct Case {
        const char* what;
        PackageKind kind;
        std::string bytes;
    } cases[] = {
        {"Debian build given an RPM", PackageKind::Deb, kRpm},
        {"RPM build given a Debian package", PackageKind::Rpm, kDeb},
        {"Debian header cut at 20 bytes", PackageKind::Deb, kDeb.substr(0, 20)},
        {"RPM lead with 96 bytes", PackageKind::Rpm, kRpm.substr(0, 96)},
        {"AppImage bytes", PackageKind::Deb,
         "\x7f"
         "ELF plus an AppImage runtime and more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto st = install_with_stand_ins(c.bytes, c.kind);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "invalid updater binary format");
    }
    EXPECT_FALSE(fs::exists(folder_.path / "calls.log"));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SystemPackageInstall, NoTemporaryPlace) {
    stand_in(sys_, "pkexec", 0);
    write_file(folder_.path / "a-file", "");
    auto pkg = signed_package(kDeb);
    const auto st = shell::updater::install_package(
        pkg, InstallOptions{
                 PackageKind::Deb, target_, {folder_.path / "absent", folder_.path / "a-file", ""}, {sys_}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to create temporary directory");
    EXPECT_FALSE(fs::exists(folder_.path / "calls.log"));
}

// A TMPDIR mounted noexec (a hardened /tmp) holds the package, but sudo could not run a password helper
// from there: the helper goes to the runtime folder, else the cache folder, and sudo gets the password.
TEST_F(SystemPackageInstall, NoexecTemporaryFolderStillGivesSudoThePassword) {
    switch (own_mount_namespace()) {
        case MountNamespace::Unavailable:
            GTEST_SKIP() << "no user and mount namespaces here";
        case MountNamespace::RanThere:
            return;
        case MountNamespace::Here:
            break;
    }
    const fs::path run = folder_.path / "run", cache = folder_.path / "cache";
    fs::create_directories(run);
    fs::create_directories(cache);
    ASSERT_EQ(::mount("tmpfs", tmp_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    struct Case {
        const char* what;
        bool runtime_noexec;
        fs::path helper_place;
    } cases[] = {
        {"in the runtime folder", false, run},
        {"in the cache folder, the runtime folder being noexec too", true, cache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runtime_noexec) {
            ASSERT_EQ(::mount("tmpfs", run.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700"),
                      0);
        }
        for (const char* file : {"calls.log", "sudo.password", "askpass.path"})
            fs::remove(folder_.path / file);
        stand_in(sys_, "pkexec", 1);
        stand_in(bin_, "zenity", 0, " pass word \n");
        stand_in(sys_, "sudo", 0);
        stand_in(sys_, "dpkg", 0);

        const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
        EXPECT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(calls(), (std::vector<std::string>{kPkexec, kZenity, kSudoA, kDpkg}));
        EXPECT_EQ(read_text(folder_.path / "sudo.password"), " pass word \n");
        const fs::path helper = read_text(folder_.path / "askpass.path");
        EXPECT_EQ(helper.parent_path().parent_path(), c.helper_place);
        // The helper's folder went with the install, as did the package's.
        EXPECT_TRUE(fs::is_empty(c.helper_place));
        EXPECT_TRUE(tmp_is_empty());
    }
    ::umount(run.c_str());
    ::umount(tmp_.c_str());
}

// A stand-in that logs its name, says on `started` (a FIFO the test reads) that it runs, then waits for a
// line on `release` (a FIFO the test writes) in a child of its own, and logs "done" when it comes.
std::string blocking_stand_in(const std::string& name, const fs::path& log, const fs::path& started,
                              const fs::path& release) {
    return "#!/bin/sh\necho " + name + " >> '" + log.string() + "'\necho $$ > '" + started.string() +
           "'\n/bin/sh -c \"read x < '" + release.string() + "'\"\necho " + name + " done >> '" +
           log.string() + "'\n";
}

// Waits until the stand-in says it runs; gives its process id.
pid_t wait_started(const fs::path& started) {
    pid_t pid = 0;
    std::ifstream(started) >> pid;
    return pid;
}

TEST_F(SystemPackageInstall, ExitEndsThePasswordDialogAndRemovesThePackage) {
    const fs::path started = folder_.path / "started", release = folder_.path / "release";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    stand_in(sys_, "pkexec", 1);
    stand_in(sys_, "sudo", 0);
    stand_in(bin_, "kdialog", 0, "pw");
    // The dialog leaves a child that holds its output open, in a session of its own (which the dialog
    // waits for, through `holding`) so that the end of the dialog's process group does not reach it.
    const fs::path holding = folder_.path / "holding", holder = folder_.path / "holder";
    ASSERT_EQ(::mkfifo(holding.c_str(), 0600), 0);
    write_file(bin_ / "zenity",
               "#!/bin/sh\n/usr/bin/setsid /bin/sh -c 'echo $$ > \"$0\"; exec /bin/sleep 30' '" +
                   holding.string() + "' &\nread pid < '" + holding.string() + "'\necho $pid > '" +
                   holder.string() + "'\n" +
                   blocking_stand_in("zenity", folder_.path / "calls.log", started, release),
               fs::perms(0755));

    Interrupt interrupt;
    shell::Status st;
    std::thread install([&] { st = install_with_stand_ins(kDeb, PackageKind::Deb, &interrupt); });
    const pid_t dialog = wait_started(started);
    interrupt.trigger();  // returns once the install has ended
    EXPECT_TRUE(::kill(dialog, 0) != 0 && errno == ESRCH);
    install.join();
    // The install ended with the dialog, not with the child that still holds the dialog's output.
    pid_t child = 0;
    std::ifstream(holder) >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the install waited for the dialog's child";
    ::kill(child, SIGKILL);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Operation canceled (os error 125)");
    // Neither the other dialog nor sudo ran after the exit, and the package is gone.
    EXPECT_EQ(calls(), (std::vector<std::string>{kPkexec, "zenity"}));
    EXPECT_TRUE(tmp_is_empty());
}

constexpr const char* kProgramFolder = "VINTREL_INSTALL_TEST_PROGRAM_FOLDER";

// Run by ExitLeavesARunningPackageToolToFinish in a process of its own, as the program: installs with the
// stand-ins of the test's folder and, once the package tool runs, takes the exit and ends the process as
// the program's exit does, with the install still waiting for the tool.
TEST_F(SystemPackageInstall, ProgramChild) {
    const char* shared = std::getenv(kProgramFolder);
    if (shared == nullptr) GTEST_SKIP() << "runs as a child of ExitLeavesARunningPackageToolToFinish";
    fs::remove_all(folder_.path);
    folder_.path = shared;
    tmp_ = folder_.path / "tmp";
    bin_ = folder_.path / "bin";
    sys_ = folder_.path / "sys";
    Interrupt interrupt;
    std::thread install([&] { (void)install_with_stand_ins(kDeb, PackageKind::Deb, &interrupt); });
    const pid_t tool = wait_started(folder_.path / "started");
    interrupt.trigger();  // does not wait for the tool
    write_file(folder_.path / "tool.pid", std::to_string(tool));
    std::fflush(nullptr);
    std::_Exit(0);
}

// pkexec, or sudo run with the dialog's password: the program has ended, and a later start leaves the
// folder to the tool while it runs, and removes it once the tool has ended.
TEST_F(SystemPackageInstall, ExitLeavesARunningPackageToolToFinish) {
    if (std::getenv(kProgramFolder) != nullptr) GTEST_SKIP();
    const fs::path started = folder_.path / "started", release = folder_.path / "release";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // The tool, left behind by the program, comes to this process, which awaits its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const std::string tool : {"pkexec", "sudo"}) {
        SCOPED_TRACE(tool);
        fs::remove(folder_.path / "calls.log");
        stand_in(sys_, "pkexec", 1);
        stand_in(bin_, "zenity", 0, "pw");
        write_file(sys_ / tool, blocking_stand_in(tool, folder_.path / "calls.log", started, release),
                   fs::perms(0755));

        ::setenv(kProgramFolder, folder_.path.c_str(), 1);
        const int rc = run({shell::testing::self_exe(), "--gtest_filter=SystemPackageInstall.ProgramChild"});
        ::unsetenv(kProgramFolder);
        ASSERT_EQ(rc, 0);
        pid_t pid = 0;
        std::ifstream(folder_.path / "tool.pid") >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), 0);

        shell::updater::remove_stale_install_dirs({tmp_}, kOwner);
        ASSERT_FALSE(tmp_is_empty()) << "the folder of a running tool was removed";
        const fs::path package = fs::directory_iterator(tmp_)->path() / "package.deb";
        EXPECT_EQ(read_text(package), kDeb);

        std::ofstream(release) << "go\n";
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(calls().back(), tool + " done");
        shell::updater::remove_stale_install_dirs({tmp_}, kOwner);
        EXPECT_TRUE(tmp_is_empty());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The start time /proc gives for a process, as the install folders record it.
std::string start_time_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) fields >> field;
    return field;
}

TEST_F(Install, LaterStartRemovesOnlyItsOwnFoldersLeftByEndedRuns) {
    const std::string me = std::to_string(::getpid());
    const std::string marker = "org.example.app\n";
    auto folder = [&](const std::string& name, const std::optional<std::string>& users) {
        fs::create_directories(tmp_ / name);
        write_file(tmp_ / name / "new_app.AppImage", "part of a new version");
        if (users) write_file(tmp_ / name / "in-use", *users);
    };
    folder(".example-update-killed", marker + "999999999 1\n");
    folder(".example-update-reused-id", marker + me + " 1\n");
    folder(".example-update-live", marker + "999999999 1\n" + me + " " + start_time_of(::getpid()) + "\n");
    // A process whose start time could not be read when it was recorded: it may be the one.
    folder(".example-update-unknown-start", marker + me + " -\n");
    // Folders the program cannot prove it made: the user's, or another program's.
    folder(".example-update-notes", std::nullopt);
    folder(".example-update-unmarked", "999999999 1\n");
    folder(".example-update-other-program", "org.other.app\n999999999 1\n");
    folder(".app-update-notes", std::nullopt);
    folder(".app-update-killed", "999999999 1\n");
    folder("example-update-other", marker + "999999999 1\n");
    write_file(tmp_ / ".example-update-file", "not a folder");

    shell::updater::remove_stale_install_dirs({folder_.path / "absent", tmp_}, kOwner);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{
                        ".example-update-live", ".example-update-unknown-start", ".example-update-notes",
                        ".example-update-unmarked", ".example-update-other-program", ".app-update-notes",
                        ".app-update-killed", "example-update-other", ".example-update-file"}));
}

constexpr const char* kHiddenProcFolder = "VINTREL_INSTALL_TEST_HIDDEN_PROC_FOLDER";
constexpr int kSkipped = 77;

// Where /proc is mounted with hidepid, a user cannot read another user's process: a folder recording such
// a process that still runs stays, while one recording a process that has ended goes. Runs again in a
// mount namespace of its own, as another user over a /proc of its own.
TEST_F(Install, LaterStartKeepsAFolderWhoseProcessCannotBeLookedAt) {
    const char* shared = std::getenv(kHiddenProcFolder);
    if (shared == nullptr) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc and to take another user's id";
        if (run({"unshare", "-m", "true"}) != 0) GTEST_SKIP() << "no mount namespaces here";
        ::chmod(folder_.path.c_str(), 0755);
        ::setenv(kHiddenProcFolder, folder_.path.c_str(), 1);
        const int rc = run({"unshare", "-m", shell::testing::self_exe(),
                            "--gtest_filter=Install.LaterStartKeepsAFolderWhoseProcessCannotBeLookedAt"});
        ::unsetenv(kHiddenProcFolder);
        if (rc == kSkipped) GTEST_SKIP() << "/proc cannot be mounted with hidepid=invisible here";
        EXPECT_EQ(rc, 0);
        return;
    }
    // The child ends without destructors: what it made as root, its parent removes.
    fs::remove_all(folder_.path);
    const auto end = [] {
        std::fflush(nullptr);
        std::_Exit(HasFailure() ? 1 : 0);
    };
    const fs::path tmp = fs::path(shared) / "tmp";
    fs::create_directories(tmp / ".example-update-hidden");
    fs::create_directories(tmp / ".example-update-ended");
    // This test's parent runs as root, and is recorded as the program that made the folder.
    const pid_t parent = ::getppid();
    const std::string marker = "org.example.app\n";
    write_file(tmp / ".example-update-hidden" / "in-use",
               marker + std::to_string(parent) + " " + start_time_of(parent) + "\n");
    write_file(tmp / ".example-update-ended" / "in-use", marker + "999999999 1\n");
    const uid_t nobody = 65534;
    for (const auto& p :
         {tmp, tmp / ".example-update-hidden", tmp / ".example-update-ended",
          tmp / ".example-update-hidden" / "in-use", tmp / ".example-update-ended" / "in-use"})
        ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    // A /proc of this mount namespace's own; "invisible" is known only to kernels whose /proc mounts each
    // have options of their own, so the system's /proc is never changed.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0) {
        std::fflush(nullptr);
        std::_Exit(kSkipped);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        ADD_FAILURE() << "cannot take the id " << nobody << ": " << std::strerror(errno);
        end();
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(parent))) << "the parent is not hidden";
    EXPECT_EQ(::access(tmp.c_str(), R_OK | W_OK | X_OK), 0) << tmp << " is out of the other user's reach";

    shell::updater::remove_stale_install_dirs({tmp}, kOwner);
    EXPECT_TRUE(fs::exists(tmp / ".example-update-hidden"));
    EXPECT_FALSE(fs::exists(tmp / ".example-update-ended"));
    end();
}

TEST(PackageKindMark, UnknownMarksInstallAsAppImage) {
    using shell::updater::install_kind_for_mark;
    EXPECT_EQ(install_kind_for_mark("deb"), PackageKind::Deb);
    EXPECT_EQ(install_kind_for_mark("rpm"), PackageKind::Rpm);
    EXPECT_EQ(install_kind_for_mark("appimage"), PackageKind::AppImage);
    EXPECT_EQ(install_kind_for_mark(""), PackageKind::AppImage);
    EXPECT_EQ(install_kind_for_mark("msi"), PackageKind::AppImage);
    EXPECT_FALSE(shell::updater::parse_package_kind("DEB").has_value());
}

}  // namespace
