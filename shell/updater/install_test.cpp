#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/updater/install.hpp"
#include "test_support.hpp"

namespace {

using namespace updater_test;
using shell::updater::InstallOptions;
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
        InstallOptions options{kind, target_, {tmp_}};
        return shell::updater::install_package(pkg, options);
    }

    bool tmp_is_empty() const { return fs::is_empty(tmp_); }

    static inline TempFolder* keys_folder_ = nullptr;
    static inline MinisignKey* key_ = nullptr;
    TempFolder folder_;
    fs::path tmp_ = folder_.path / "tmp";
    fs::path bin_ = folder_.path / "bin";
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
    const auto st = install("new version", PackageKind::AppImage);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(target_), "new version");
    EXPECT_EQ(mode_of(target_), fs::perms(0751));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(AppImageInstall, ArchiveGivesItsFirstAppImageFile) {
    const auto archive = tar_gz({{"README", "read me"},
                                 {"odd.AppImage", "", /*directory=*/true},
                                 {"bin/App_2.AppImage", "new version from archive"},
                                 {"Other.AppImage", "second"}});
    const auto st = install(archive, PackageKind::AppImage);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(target_), "new version from archive");
    EXPECT_EQ(mode_of(target_), fs::perms(0751));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(AppImageInstall, FailedInstallsPutTheRunningAppImageBack) {
    struct Case {
        const char* what;
        std::string bytes, expected;  // expected empty: any text
    } cases[] = {
        {"archive without an AppImage", tar_gz({{"App.appimage", "x"}, {"App", "y"}}),
         "binary for the current target not found in the archive"},
        {"damaged archive", std::string("\x1f\x8b\x08", 3) + std::string(64, 'z'), ""},
        {"archive cut short", tar_gz({{"App.AppImage", std::string(100000, 'a')}}).substr(0, 200), ""},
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

TEST_F(AppImageInstall, WriteFailurePutsTheRunningAppImageBack) {
    auto pkg = signed_package("a new version longer than the file size limit");
    // Writes past the soft file-size limit fail with EFBIG once SIGXFSZ is ignored.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 8;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto st =
        shell::updater::install_package(pkg, InstallOptions{PackageKind::AppImage, target_, {tmp_}});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "File too large (os error 27)");
    expect_running_version_back();
}

TEST_F(AppImageInstall, MissingTargetIsAnOsError) {
    fs::remove(target_);
    const auto st = install("new version", PackageKind::AppImage);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST_F(AppImageInstall, TemporaryPlaceMustShareTheTargetsFileSystem) {
    struct stat a {
    }, b{};
    if (stat("/dev/shm", &b) != 0 || stat(target_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to try";
    auto pkg = signed_package("new version");
    const auto st = shell::updater::install_package(
        pkg, InstallOptions{PackageKind::AppImage, target_, {folder_.path / "absent", "/dev/shm"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(read_text(target_), "running version");
}

// ---- Debian and RPM packages ---------------------------------------------------------------------

const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string kRpm = std::string("\xED\xAB\xEE\xDB\x03\x00", 6) + std::string(120, 'r');

class SystemPackageInstall : public Install {
protected:
    // A stand-in that logs its name and arguments (a path argument as "<dir>/" and its file name, with the
    // file's content saved beside the log), records its stdin when called as `sudo -S`, prints `output`
    // and exits with `status`.
    void stand_in(const std::string& name, int status, const std::string& output = "") {
        const auto log = folder_.path / "calls.log";
        std::string script =
            "#!/bin/sh\nlog='" + log.string() + "'\nprintf '%s' '" + name + "' >> \"$log\"\n";
        script += "for a in \"$@\"; do\n  case \"$a\" in\n";
        script += "    /*) printf ' [<dir>/%s]' \"${a##*/}\" >> \"$log\"; printf '%s' \"$a\" > '" +
                  (folder_.path / "package.path").string() + "'; /bin/cat \"$a\" > '" +
                  (folder_.path / "package.copy").string() + "' ;;\n";
        script += "    *) printf ' [%s]' \"$a\" >> \"$log\" ;;\n  esac\ndone\necho >> \"$log\"\n";
        if (name == "sudo")
            script +=
                "if [ \"$1\" = -S ]; then /bin/cat >> '" + (folder_.path / "sudo.stdin").string() + "'; fi\n";
        if (!output.empty()) script += "printf '%s' '" + output + "'\n";
        script += "exit " + std::to_string(status) + "\n";
        write_file(bin_ / name, script, fs::perms(0755));
    }

    // Only the stand-ins are reachable: a missing stand-in is a program that cannot be started.
    shell::Status install_with_stand_ins(const std::string& bytes, PackageKind kind) {
        auto pkg = signed_package(bytes);
        setenv("PATH", bin_.c_str(), 1);
        const auto st = shell::updater::install_package(pkg, InstallOptions{kind, target_, {tmp_}});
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

TEST_F(SystemPackageInstall, EscalationOrder) {
    struct Case {
        const char* what;
        std::map<std::string, std::pair<int, std::string>> stand_ins;  // name -> status, output
        std::string expected_error;                                    // empty: success
        std::vector<std::string> expected_calls;
        std::string expected_sudo_stdin;
    } cases[] = {
        {"pkexec succeeds",
         {{"pkexec", {0, ""}}, {"zenity", {0, "pw"}}, {"sudo", {0, ""}}},
         "",
         {"pkexec [dpkg] [-i] [<dir>/package.deb]"},
         ""},
        {"pkexec fails, zenity password reaches sudo -S",
         {{"pkexec", {126, ""}}, {"zenity", {0, "  hunter 2 \n"}}, {"kdialog", {0, "no"}}, {"sudo", {0, ""}}},
         "",
         {"pkexec [dpkg] [-i] [<dir>/package.deb]", kZenity, "sudo [-S] [dpkg] [-i] [<dir>/package.deb]"},
         "hunter 2\n"},
        {"no pkexec, zenity cancelled, kdialog password, sudo -S refused, plain sudo",
         {{"zenity", {1, ""}}, {"kdialog", {0, "hunter2\n"}}, {"sudo", {1, ""}}},
         "Failed to install package",
         {kZenity, kKdialog, "sudo [-S] [dpkg] [-i] [<dir>/package.deb]",
          "sudo [dpkg] [-i] [<dir>/package.deb]"},
         "hunter2\n"},
        {"both dialogs cancelled: plain sudo",
         {{"pkexec", {1, ""}}, {"zenity", {1, ""}}, {"kdialog", {1, ""}}, {"sudo", {0, ""}}},
         "",
         {"pkexec [dpkg] [-i] [<dir>/package.deb]", kZenity, kKdialog,
          "sudo [dpkg] [-i] [<dir>/package.deb]"},
         ""},
        {"nothing to run", {}, "No such file or directory (os error 2)", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        fs::remove(folder_.path / "calls.log");
        fs::remove(folder_.path / "sudo.stdin");
        fs::remove(folder_.path / "package.copy");
        for (const auto& [name, behaviour] : c.stand_ins) stand_in(name, behaviour.first, behaviour.second);

        const auto st = install_with_stand_ins(kDeb, PackageKind::Deb);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.expected_error);
        }
        const auto log = calls();
        EXPECT_EQ(log, c.expected_calls);
        EXPECT_EQ(read_text(folder_.path / "sudo.stdin"), c.expected_sudo_stdin);
        for (const auto& line : log) EXPECT_EQ(line.find("hunter"), std::string::npos) << line;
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
    stand_in("pkexec", 0);
    const auto st = install_with_stand_ins(kRpm, PackageKind::Rpm);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(calls(), std::vector<std::string>{"pkexec [rpm] [-U] [<dir>/package.rpm]"});
    EXPECT_EQ(read_text(folder_.path / "package.copy"), kRpm);
}

TEST_F(SystemPackageInstall, WrongPackageFormatIsRefusedBeforeAnythingRuns) {
    stand_in("pkexec", 0);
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
    stand_in("pkexec", 0);
    write_file(folder_.path / "a-file", "");
    auto pkg = signed_package(kDeb);
    setenv("PATH", bin_.c_str(), 1);
    const auto st = shell::updater::install_package(
        pkg,
        InstallOptions{PackageKind::Deb, target_, {folder_.path / "absent", folder_.path / "a-file", ""}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to create temporary directory");
    EXPECT_FALSE(fs::exists(folder_.path / "calls.log"));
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
