#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "shell/paths/fsutil.hpp"
#include "shell/paths/paths.hpp"

namespace fs = std::filesystem;

namespace {

// Sets or unsets one environment variable for the scope of a test.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string passwd_home() {
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_dir : "";
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) { return shell::read_file(p, 1 << 20).value_or("<unreadable>"); }

TEST(Paths, DirectoriesFollowXdgVariablesAndHome) {
    struct Case {
        std::optional<std::string> home, config_home, data_home;
        std::string config, data, logs;
    };
    const std::string db = passwd_home();
    const Case cases[] = {
        {"/h", std::nullopt, std::nullopt, "/h/.config/app.id", "/h/.local/share/app.id",
         "/h/.local/share/app.id/logs"},
        {"/h", "/xc", "/xd", "/xc/app.id", "/xd/app.id", "/xd/app.id/logs"},
        // Relative or empty XDG values are ignored.
        {"/h", "rel/conf", "", "/h/.config/app.id", "/h/.local/share/app.id", "/h/.local/share/app.id/logs"},
        // An absolute XDG value needs no home at all.
        {std::nullopt, "/xc", "/xd", "/xc/app.id", "/xd/app.id", "/xd/app.id/logs"},
        // Without HOME (or with it empty) the password database decides.
        {std::nullopt, std::nullopt, std::nullopt, db + "/.config/app.id", db + "/.local/share/app.id",
         db + "/.local/share/app.id/logs"},
        {"", std::nullopt, std::nullopt, db + "/.config/app.id", db + "/.local/share/app.id",
         db + "/.local/share/app.id/logs"},
    };
    for (const auto& c : cases) {
        EnvVar home("HOME", c.home);
        EnvVar conf("XDG_CONFIG_HOME", c.config_home);
        EnvVar data("XDG_DATA_HOME", c.data_home);
        SCOPED_TRACE("HOME=" + c.home.value_or("<unset>") + " CONFIG=" + c.config_home.value_or("<unset>"));
        EXPECT_EQ(shell::paths::config_dir("app.id").value_or("<error>"), c.config);
        EXPECT_EQ(shell::paths::data_dir("app.id").value_or("<error>"), c.data);
        EXPECT_EQ(shell::paths::log_dir("app.id").value_or("<error>"), c.logs);
    }
}

TEST(Paths, RuntimeFolderFallsBackToTheCacheFolder) {
    struct Case {
        std::optional<std::string> runtime, cache_home;
        std::string expected;
    };
    const Case cases[] = {
        {"/run/user/1000", "/xc", "/run/user/1000/app.id"},
        {std::nullopt, "/xc", "/xc/app.id"},
        {"relative", std::nullopt, "/h/.cache/app.id"},
        {"", "", "/h/.cache/app.id"},
    };
    EnvVar home("HOME", "/h");
    for (const auto& c : cases) {
        EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
        EnvVar cache("XDG_CACHE_HOME", c.cache_home);
        SCOPED_TRACE("RUNTIME=" + c.runtime.value_or("<unset>") +
                     " CACHE=" + c.cache_home.value_or("<unset>"));
        EXPECT_EQ(shell::paths::runtime_dir("app.id").value_or("<error>"), c.expected);
    }
}

TEST(WriteFileAtomic, CreatesReplacesAndKeepsMode) {
    TempDir dir;
    const fs::path file = dir.path / "f.json";
    const mode_t mask = umask(022);
    ASSERT_TRUE(shell::write_file_atomic(file, "first").ok());
    EXPECT_EQ(slurp(file), "first");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));

    fs::permissions(file, fs::perms(0600));
    ASSERT_TRUE(shell::write_file_atomic(file, std::string(100000, 'x')).ok());
    EXPECT_EQ(slurp(file).size(), 100000u);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
    umask(mask);

    // A linked file is written through the link, and no temporary file is left behind.
    fs::create_symlink(file, dir.path / "link.json");
    ASSERT_TRUE(shell::write_file_atomic(dir.path / "link.json", "via link").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.json"));
    EXPECT_EQ(slurp(file), "via link");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

    // A link to what is no regular file (a device such as /dev/zero, a FIFO) is replaced itself: the
    // rename never puts a file in the place of what it points to.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.path / "fifo", dir.path / "to-fifo.json");
    ASSERT_TRUE(shell::write_file_atomic(dir.path / "to-fifo.json", "{}").ok());
    EXPECT_TRUE(fs::is_fifo(dir.path / "fifo"));
    EXPECT_EQ(fs::symlink_status(dir.path / "to-fifo.json").type(), fs::file_type::regular);
    EXPECT_EQ(slurp(dir.path / "to-fifo.json"), "{}");
}

// Restores the file-size limit that a test lowered.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

TEST(WriteFileAtomic, FailedWriteLeavesOldFileWhole) {
    TempDir dir;
    const fs::path file = dir.path / "f.json";
    ASSERT_TRUE(shell::write_file_atomic(file, "old content").ok());
    {
        // The write stops part-way (file size limit): the old content must survive, with no leftovers.
        std::signal(SIGXFSZ, SIG_IGN);
        FileSizeLimit limit(4);
        auto st = shell::write_file_atomic(file, "new content that is longer");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "File too large (os error 27)");
    }
    EXPECT_EQ(slurp(file), "old content");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    auto missing = shell::write_file_atomic(dir.path / "no" / "f.json", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// What read_file_if_present gives, as text: the bytes, "none" or the error. A read still held after 20 s
// (a FIFO opened as a reader waits for a writer) is "blocked": a writer that comes and goes then lets it
// end, so that the test can report it.
std::string read_within(const fs::path& path, std::size_t max_bytes) {
    auto read = std::async(std::launch::async, [&] { return shell::read_file_if_present(path, max_bytes); });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        read.wait();
        return "blocked";
    }
    auto bytes = read.get();
    if (!bytes.ok()) return bytes.error();
    return *bytes ? **bytes : "none";
}

// The program's own files are read the way a file that others could have placed is: without waiting, only
// as a regular file and up to a bound, though through a link (a settings file kept in a dotfiles folder).
TEST(ReadFile, OnlyARegularFileUpToTheBoundAndNeverWaits) {
    TempDir dir;
    const fs::path d = dir.path;
    ASSERT_TRUE(shell::write_file_atomic(d / "small", "{}").ok());
    ASSERT_TRUE(shell::write_file_atomic(d / "at-bound", std::string(16, 'x')).ok());
    ASSERT_TRUE(shell::write_file_atomic(d / "past-bound", std::string(17, 'x')).ok());
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_directory(d / "folder");
    fs::create_symlink(d / "small", d / "link");
    fs::create_symlink(d / "fifo", d / "link-to-fifo");
    fs::create_symlink("/dev/zero", d / "endless");
    fs::create_symlink(d / "gone", d / "dangling");
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"small", "{}"},
        {"at-bound", std::string(16, 'x')},
        {"past-bound", "larger than 16 bytes"},
        {"link", "{}"},
        {"fifo", "not a regular file"},
        {"link-to-fifo", "not a regular file"},
        {"endless", "not a regular file"},
        {"folder", "not a regular file"},
        {"missing", "none"},
        {"dangling", "none"},
        {"small/below", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_within(d / c.name, 16), c.want) << c.name;

    EXPECT_EQ(shell::read_file(d / "small", 16).value_or("<unreadable>"), "{}");
    auto missing = shell::read_file(d / "missing", 16);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(CreateDirAll, CreatesParentsAndReportsOsErrors) {
    TempDir dir;
    ASSERT_TRUE(shell::create_dir_all(dir.path / "a" / "b" / "c").ok());
    EXPECT_TRUE(fs::is_directory(dir.path / "a" / "b" / "c"));
    EXPECT_TRUE(shell::create_dir_all(dir.path / "a" / "b").ok());

    ASSERT_TRUE(shell::write_file_atomic(dir.path / "plain", "x").ok());
    auto st = shell::create_dir_all(dir.path / "plain" / "sub");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
}

}  // namespace
