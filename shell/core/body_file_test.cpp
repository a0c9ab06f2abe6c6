// Large bodies held in unnamed files: the sizes a call may announce, where the file lies, how it is put
// in place after the save dialog, and that nothing is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/core/body_file.hpp"
#include "shell/core/bridge.hpp"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "shell-body-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Descriptors of this process that refer to something inside the folder.
int open_in(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind(folder.string() + "/", 0) == 0) ++n;
    }
    return n;
}

TEST(BodySize, AnyExactScriptNumberIsAcceptedAndNothingElse) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"8388608", 8388608},
        {"2147483648", 2147483648ULL},     // just above 2^31
        {"2202009600", 2202009600ULL},     // a 2100 MiB recording
        {"9007199254740992", 1ULL << 53},  // the largest a page can state exactly
        {"9007199254740993", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1e9", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::parse_body_size(c.text), c.expected) << c.text;
}

TEST(BodyFile, PartsInAnyOrderAreLinkedIntoPlaceOverAnExistingFileAndLeaveNothingBehind) {
    TempDir tmp;
    const fs::path folder = tmp.path / "cache" / "uploads";
    const fs::path target = tmp.path / "saved.bin";
    std::ofstream(target) << "an older and longer file that is replaced";
    {
        auto file = shell::BodyFile::create({folder});
        ASSERT_TRUE(file.ok()) << file.error();
        EXPECT_FALSE((*file)->in_memory());
        EXPECT_TRUE(fs::exists(folder));
        ASSERT_TRUE((*file)->write_at(5, "world", 5).ok());
        ASSERT_TRUE((*file)->write_at(0, "hello", 5).ok());
        (*file)->set_size(10);
        EXPECT_TRUE(fs::is_empty(folder)) << "the file has no name while it is filled";
        EXPECT_EQ(open_in(folder), 1);
        EXPECT_EQ(*(*file)->read_all(), "helloworld");
        ASSERT_TRUE((*file)->save_as(target.string()).ok());
    }
    EXPECT_EQ(slurp(target), "helloworld");
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(open_in(folder), 0);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"cache", "saved.bin"})) << "no passing name is left";
}

TEST(BodyFile, WithoutADiskFolderTheBodyIsCopiedAndFailuresAreTheSystemsTexts) {
    TempDir tmp;
    // A RAM-backed folder is passed over, as is one that cannot be made.
    std::ofstream(tmp.path / "plain") << "x";
    auto file = shell::BodyFile::create({"/dev/shm/shell-body-test", tmp.path / "plain" / "sub"});
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_TRUE((*file)->in_memory());
    EXPECT_FALSE(fs::exists("/dev/shm/shell-body-test"));
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 12));
    ASSERT_TRUE((*file)->write_at(0, big.data(), big.size()).ok());
    (*file)->set_size(big.size());

    // Through a symbolic link the bytes reach the file it names, and the link stays.
    std::ofstream(tmp.path / "real.bin") << "old";
    fs::create_symlink(tmp.path / "real.bin", tmp.path / "link.bin");
    ASSERT_TRUE((*file)->save_as((tmp.path / "link.bin").string()).ok());
    EXPECT_TRUE(fs::is_symlink(tmp.path / "link.bin"));
    EXPECT_TRUE(slurp(tmp.path / "real.bin") == big);

    fs::create_directory(tmp.path / "folder");
    EXPECT_EQ((*file)->save_as((tmp.path / "folder").string()).error(), "Is a directory (os error 21)");
    EXPECT_EQ((*file)->save_as((tmp.path / "missing" / "x.bin").string()).error(),
              "No such file or directory (os error 2)");
}

}  // namespace
