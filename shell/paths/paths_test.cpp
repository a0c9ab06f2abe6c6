#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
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

std::string slurp(const fs::path& p) { return shell::read_file(p).value_or("<unreadable>"); }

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
