// The login entry: where it lies, and that a desktop's own parser reads its Exec line back into the very
// path and arguments, whatever characters the path holds.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "shell/base/glib.hpp"
#include "shell/components/autostart.hpp"

namespace {

namespace fs = std::filesystem;
using shell::components::AutoLaunch;

struct TempConfig {
    fs::path dir;
    TempConfig() {
        std::string t = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
        dir = mkdtemp(t.data());
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~TempConfig() { fs::remove_all(dir); }
};

// Reads Exec the way a desktop does: the key file's string unescaping, "%%" as a literal "%", then the
// quoting rules (those of the shell's double quotes).
std::vector<std::string> parsed_exec(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        const shell::glib::Chars value(g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr));
        std::string line = value ? value.get() : "";
        for (size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
        gchar** argv = nullptr;
        if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
            g_strfreev(argv);
        }
    }
    g_key_file_free(file);
    return out;
}

TEST(AutostartEntry, ExecReadsBackAsThePathAndArguments) {
    TempConfig config;
    const char* paths[] = {
        "/opt/Vintrel/vintrel",
        "/home/user/My Apps/Vintrel.AppImage",
        "/tmp/it's \"quoted\" $HOME `x` back\\slash 100%/vintrel",
    };
    for (const char* exe : paths) {
        SCOPED_TRACE(exe);
        AutoLaunch launch("Vintrel", exe, {"--hidden"});
        ASSERT_TRUE(launch.enable().ok());
        auto path = launch.entry_path();
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, config.dir / "autostart" / "Vintrel.desktop");
        EXPECT_EQ(parsed_exec(*path), (std::vector<std::string>{exe, "--hidden"}));
    }
}

TEST(AutostartEntry, EnableDisableAndTheirFailures) {
    TempConfig config;
    AutoLaunch launch("Vintrel", "/usr/bin/vintrel", {"--hidden"});
    EXPECT_FALSE(*launch.is_enabled());
    EXPECT_TRUE(launch.disable().ok());  // nothing to remove is no error
    ASSERT_TRUE(launch.enable().ok());
    EXPECT_TRUE(*launch.is_enabled());
    ASSERT_TRUE(launch.disable().ok());
    EXPECT_FALSE(*launch.is_enabled());

    // A file where the autostart folder should be: enabling fails with the system's text.
    fs::remove_all(config.dir / "autostart");
    std::ofstream(config.dir / "autostart") << "not a folder";
    auto st = launch.enable();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("os error"), std::string::npos) << st.error();
}

TEST(AutostartEntry, UnderAnAppImageTheEntryStartsTheAppImage) {
    setenv("APPIMAGE", "/home/user/Apps/Vintrel 2026.AppImage", 1);
    EXPECT_EQ(shell::components::current_launch_target(), "/home/user/Apps/Vintrel 2026.AppImage");
    unsetenv("APPIMAGE");
    EXPECT_EQ(shell::components::current_launch_target(), fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
