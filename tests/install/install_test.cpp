// What `cmake --install` puts under a prefix: the executable and its module in a folder of their own,
// the command on the PATH, the menu's entry and the icon, and nothing else; and the installed program,
// started through the command with a server placed beside it, runs and ends as the built one does.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/testing/desktop.hpp"

using namespace vintrel::testing;

namespace {

const std::string APP_ID = "com.vintrel.desktop";
const int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128};

// Installs the build under `prefix`, staged below `destdir` when that is not empty.
Ran install(const fs::path& prefix, const fs::path& destdir, const fs::path& work) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + work.string()};
    if (!destdir.empty()) env.push_back("DESTDIR=" + destdir.string());
    return run_to_end(VINTREL_CMAKE, {"--install", VINTREL_BUILD_DIR, "--prefix", prefix.string()}, env, work,
                      std::chrono::minutes(5));
}

// Every file, link and folder below `root`, as paths relative to it; links are not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink()) out.insert(it->path().lexically_relative(root).string());
    return out;
}

// The value of `key` in the desktop entry's text, or nothing.
std::optional<std::string> entry_value(const std::string& entry, const std::string& key) {
    std::istringstream in(entry);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return std::nullopt;
}

// A PNG file's width and height from its header chunk.
std::pair<int, int> png_size(const fs::path& file) {
    const std::string bytes = read_text(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    const auto be32 = [&](size_t at) {
        int v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// Checks the files of an install under `root` (where the prefix's files landed) and gives the entry's text.
std::string check_layout(const fs::path& root) {
    const fs::path bin = fs::path(VINTREL_BINDIR), app = fs::path(VINTREL_APPDIR);
    const fs::path icons = fs::path(VINTREL_DATADIR) / "icons" / "hicolor";
    const fs::path entry = fs::path(VINTREL_DATADIR) / "applications" / (APP_ID + ".desktop");
    std::set<std::string> expected{(bin / "vintrel").string(), (app / "Vintrel").string(),
                                   (app / "libvintrel.so").string(), entry.string()};
    for (int size : ICON_SIZES) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        const fs::path icon = icons / dim / "apps" / (APP_ID + ".png");
        expected.insert(icon.string());
        EXPECT_EQ(png_size(root / icon), std::make_pair(size, size)) << icon;
    }
    EXPECT_EQ(tree(root), expected) << "what is installed";

    // The command is a relative link to the executable: it works wherever the tree is staged or moved.
    const fs::path link = fs::read_symlink(root / bin / "vintrel");
    EXPECT_TRUE(link.is_relative()) << link;
    EXPECT_TRUE(fs::equivalent(root / bin / link, root / app / "Vintrel")) << link;
    EXPECT_EQ(fs::status(root / app / "Vintrel").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    const Ran valid = run_to_end("/usr/bin/desktop-file-validate", {(root / entry).string()},
                                 {"PATH=/usr/bin:/bin"}, root.parent_path());
    EXPECT_TRUE(exited_with(valid.status, 0)) << valid.output;
    EXPECT_EQ(valid.output, "");
    const std::string text = read_text(root / entry);
    EXPECT_EQ(entry_value(text, "Icon"), APP_ID) << text;
    EXPECT_EQ(entry_value(text, "Name"), "Vintrel") << text;
    return text;
}

TEST(InstalledProgram, PutsTheProgramWhereADesktopFindsItAndTheInstalledProgramRuns) {
    TempDir work;
    // A packager's install: staged below DESTDIR for the prefix /usr.
    {
        SCOPED_TRACE("DESTDIR install for /usr");
        const fs::path destdir = work.path() / "stage";
        const Ran r = install("/usr", destdir, work.path());
        ASSERT_TRUE(exited_with(r.status, 0)) << r.output;
        const std::string entry = check_layout(destdir / "usr");
        EXPECT_EQ(entry_value(entry, "Exec"), "/usr/bin/vintrel") << entry;
    }

    // A user's install into a folder of their own, whose path has a blank and a letter beyond ASCII: the
    // entry's command is quoted as desktop entries quote it.
    const fs::path prefix = work.path() / "my programs ä";
    const Ran r = install(prefix, {}, work.path());
    ASSERT_TRUE(exited_with(r.status, 0)) << r.output;
    const std::string entry = check_layout(prefix);
    EXPECT_EQ(entry_value(entry, "Exec"), "\"" + (prefix / VINTREL_BINDIR / "vintrel").string() + "\"")
        << entry;
    const auto wm_class = entry_value(entry, "StartupWMClass");
    ASSERT_TRUE(wm_class) << entry;

    // The server goes beside the executable, as a packager puts the real one there; the program started
    // through the command finds both beside the executable the link leads to.
    const fs::path app = prefix / VINTREL_APPDIR;
    fs::copy_file(standin_server_binary(), app / "vintrel-server");
    Desktop desktop(false);
    const fs::path record = desktop.session().home() / "server.json";
    Process p = start_process(prefix / VINTREL_BINDIR / "vintrel", {},
                              desktop.environment({{"VINTREL_STANDIN_RECORD", record.string()}}),
                              desktop.session().home());
    std::optional<std::string> window;
    ASSERT_TRUE(eventually([&] { return (window = desktop.visible_window(p)).has_value() || !p.running(); },
                           std::chrono::seconds(60)));
    ASSERT_TRUE(window) << p.output();
    ASSERT_TRUE(eventually([&] { return desktop.server_log().find("GET /\n") != std::string::npos; },
                           std::chrono::seconds(60)))
        << p.output() << desktop.server_log();
    const auto server = nlohmann::json::parse(read_text(record), nullptr, false);
    ASSERT_TRUE(server.is_object()) << read_text(record);
    EXPECT_EQ(server["argv"][0], (app / "vintrel-server").string());

    // The desktop tells the window as the entry's by its class.
    const Ran xprop = run_to_end("/usr/bin/xprop", {"-id", *window, "WM_CLASS"}, desktop.environment(),
                                 desktop.session().home());
    EXPECT_NE(xprop.output.find(", \"" + *wm_class + "\"\n"), std::string::npos) << xprop.output;

    p.signal(SIGTERM);
    EXPECT_TRUE(exited_with(p.wait(std::chrono::seconds(40)), 0)) << p.output();
    EXPECT_TRUE(process_ended(server["pid"].get<pid_t>()));
}

}  // namespace
