#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/core/testing/files.hpp"
#include "shell/paths/fsutil.hpp"
#include "src/lib/settings.hpp"

namespace fs = std::filesystem;
using shell::testing::NOBODY;
using vintrel::Settings;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) { return shell::read_file(p, 1 << 20).value_or("<unreadable>"); }

void put(const fs::path& p, std::string_view bytes) { ASSERT_TRUE(shell::write_file_atomic(p, bytes).ok()); }

std::string str(const std::optional<Settings>& s) {
    if (!s) return "rejected";
    return std::to_string(s->port) + (s->keep_awake ? "/on" : "/off");
}

TEST(SettingsReader, AcceptsAndRejects) {
    const std::optional<Settings> bad;
    auto ok = [](std::uint16_t port, bool on) { return std::optional<Settings>(Settings{port, on}); };
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::optional<Settings> want;
    } cases[] = {
        // The written form and looser forms of it.
        {"{\n  \"port\": 0,\n  \"keep_awake\": true\n}", ok(0, true)},
        {"{\"keep_awake\":false,\"port\":1}", ok(1, false)},
        {"\r\n\t {\"keep_awake\":true} \n\n  ", ok(0, true)},
        {"{\"port\":9000}", ok(9000, false)},
        {"{}", ok(0, false)},
        {"{\"port\":9000,\"x\":{\"a\":[1,2.5e-3,{},null],\"b\":null},\"keep_awake\":true}", ok(9000, true)},
        // Keys: escapes resolved, then compared byte-wise and case-sensitively.
        {"{\"Port\":9000}", ok(0, false)},
        {"{\"\\u0070ort\":7}", ok(7, false)},
        {"{\"port\\u0000\":7}", ok(0, false)},
        {"{\"x\":1,\"x\":2,\"port\":5}", ok(5, false)},
        {"{\"port\":9000,\"port\":9000}", bad},
        {"{\"keep_awake\":true,\"keep_awake\":true}", bad},
        {"{\"port\":9000,\"\\u0070ort\":1}", bad},
        // Array form.
        {"[9000]", ok(9000, false)},
        {"[9000, true]", ok(9000, true)},
        {"[]", ok(0, false)},
        {"[9000,true,1]", bad},
        {"[9000,]", bad},
        {"[true]", bad},
        // Port: a plain integer 0..65535.
        {"{\"port\":65535}", ok(65535, false)},
        {"{\"port\":0}", ok(0, false)},
        {"{\"port\":65536}", bad},
        {"{\"port\":99999999999999999999999}", bad},
        {"{\"port\":-1}", bad},
        {"{\"port\":-0}", bad},
        {"{\"port\":8383.0}", bad},
        {"{\"port\":1e3}", bad},
        {"{\"port\":01}", bad},
        {"{\"port\":00}", bad},
        {"{\"port\":\"9000\"}", bad},
        {"{\"port\":null}", bad},
        {"{\"port\":true}", bad},
        // keep_awake: literal booleans only; one bad field spoils the whole record.
        {"{\"port\":9000,\"keep_awake\":\"true\"}", bad},
        {"{\"port\":9000,\"keep_awake\":1}", bad},
        {"{\"keep_awake\":null}", bad},
        {"{\"keep_awake\":True}", bad},
        {"{\"keep_awake\":truex}", bad},
        // The document as a whole.
        {"", bad},
        {" \n\t\r ", bad},
        {"\xef\xbb\xbf{}", bad},
        {"null", bad},
        {"9000", bad},
        {"\"port\"", bad},
        {"true", bad},
        {"{}x", bad},
        {"{}{}", bad},
        {"{}\f", bad},
        {"\v{}", bad},
        {"{}\0"s, bad},
        {"{\"port\":1,}", bad},
        {"{'port':1}", bad},
        {"{\"port\":1 /* c */}", bad},
        {"{\"port\" 1}", bad},
        {"{\"port\":1", bad},
        // Skipped values: syntax checked, UTF-8 not.
        {"{\"x\":\"\xff\xfe\",\"port\":2}", ok(2, false)},
        {"{\"x\":{\"\xff\":\"\xc0\xaf\"},\"port\":2}", ok(2, false)},
        {"{\"x\":\"\\ud800\",\"port\":2}", ok(2, false)},
        {"{\"x\":\"a\\u0009\\\"\\/\\b\\f\\n\\r\\t\",\"port\":2}", ok(2, false)},
        {"{\"x\":-0.5E+10}", ok(0, false)},
        {"{\"x\":\"a\tb\"}", bad},
        {"{\"x\":\"\\q\"}", bad},
        {"{\"x\":\"\\u12G4\"}", bad},
        {"{\"x\":\"abc", bad},
        {"{\"x\":[1,,2]}", bad},
        {"{\"x\":[1,2,]}", bad},
        {"{\"x\":{\"a\"}}", bad},
        {"{\"x\":{\"a\":1,}}", bad},
        {"{\"x\":[}", bad},
        {"{\"x\":01}", bad},
        {"{\"x\":1.}", bad},
        {"{\"x\":.5}", bad},
        {"{\"x\":1e}", bad},
        {"{\"x\":-}", bad},
        {"{\"x\":tru}", bad},
        {"{\"x\":nul}", bad},
        {"{\"x\":undefined}", bad},
        // Keys must be UTF-8 after escapes.
        {"{\"\xc3\xa9\":1,\"port\":3}", ok(3, false)},
        {"{\"\\ud83d\\ude00\":1,\"port\":3}", ok(3, false)},
        {"{\"\xff\":1}", bad},
        {"{\"\xc0\xaf\":1}", bad},
        {"{\"\xed\xa0\x80\":1}", bad},
        {"{\"\\ud800\":1}", bad},
        {"{\"\\ude00\":1}", bad},
        {"{\"\\ud800\\u0041\":1}", bad},
        {"{\"a\nb\":1}", bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(vintrel::parse_settings(c.text)), str(c.want)) << "input: " << c.text;
    }
}

TEST(SettingsReader, SkipsValuesNestedAnyDepth) {
    const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"port\":4}";
    EXPECT_EQ(str(vintrel::parse_settings(deep)), "4/off");
    const std::string unclosed = "{\"x\":" + std::string(200000, '{');
    EXPECT_EQ(str(vintrel::parse_settings(unclosed)), "rejected");
}

TEST(SettingsWriter, ExactBytes) {
    std::string out = "prefix:";
    vintrel::write_settings(Settings{0, true}, out);
    EXPECT_EQ(out, "prefix:{\n  \"port\": 0,\n  \"keep_awake\": true\n}");
    std::string b;
    vintrel::write_settings(Settings{8383, true}, b);
    EXPECT_EQ(b.size(), 40u);
    std::string c;
    vintrel::write_settings(Settings{65535, false}, c);
    EXPECT_EQ(c, "{\n  \"port\": 65535,\n  \"keep_awake\": false\n}");
}

TEST(SettingsFile, LoadFallsBackToDefaults) {
    TempDir dir;
    const fs::path file = dir.path / "settings.json";
    EXPECT_EQ(vintrel::load_settings_at(std::nullopt), Settings{});
    EXPECT_EQ(vintrel::load_settings_at(file), Settings{});  // no file
    put(file, "{\"port\":9000,\"keep_awake\":true}");
    EXPECT_EQ(vintrel::load_settings_at(file), (Settings{9000, true}));
    put(file, "{\"port\":9000,\"keep_awake\":yes}");
    EXPECT_EQ(vintrel::load_settings_at(file), Settings{});
    fs::create_directory(dir.path / "folder.json");
    EXPECT_EQ(vintrel::load_settings_at(dir.path / "folder.json"), Settings{});

    EXPECT_EQ(vintrel::settings_path_from(fs::path("/c/com.vintrel.desktop")),
              fs::path("/c/com.vintrel.desktop/settings.json"));
    EXPECT_EQ(vintrel::settings_path_from(shell::err("unknown path")), std::nullopt);
}

// Something that is there but is no settings file the program could have written gives the defaults at
// once, and one line on stderr naming the file and why; a missing file says nothing. A link is followed.
TEST(SettingsFile, WhatIsNoFileGivesTheDefaultsWithALine) {
    TempDir dir;
    const fs::path d = dir.path;
    ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d / "endless.json");
    fs::create_directory(d / "folder.json");
    // Valid, and followed by more blanks than any file the program writes.
    put(d / "huge.json", "{\"port\":9000}" + std::string(1 << 20, ' '));
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"fifo.json", "not a regular file"},
        {"endless.json", "not a regular file"},
        {"folder.json", "not a regular file"},
        {"huge.json", "larger than "},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vintrel::load_settings_at(d / c.name), Settings{}) << c.name;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find((d / c.name).string() + ": " + c.why), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }

    put(d / "kept.json", "{\"port\":9000}");
    fs::create_symlink(d / "kept.json", d / "linked.json");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(vintrel::load_settings_at(d / "linked.json"), (Settings{9000, false}));
    EXPECT_EQ(vintrel::load_settings_at(d / "missing.json"), Settings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SettingsFile, StoreKeepAwake) {
    TempDir dir;
    // First run: folders are created and the file holds exactly the written form.
    const fs::path file = dir.path / "config" / "com.vintrel.desktop" / "settings.json";
    ASSERT_TRUE(vintrel::store_keep_awake(file, true).ok());
    EXPECT_EQ(slurp(file), "{\n  \"port\": 0,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(vintrel::load_settings_at(file), (Settings{0, true}));

    // The stored port is kept, and so are the keys the program does not know, as the file spelled them
    // (a repeated one too); the record's own spacing is the written form.
    put(file, "{\"extra\":[1, 2.50],\"port\":9000,\"keep_awake\":true,\"x\":\"\\u00e9\",\"x\":{}}");
    ASSERT_TRUE(vintrel::store_keep_awake(file, false).ok());
    EXPECT_EQ(
        slurp(file),
        "{\n  \"port\": 9000,\n  \"keep_awake\": false,\n  \"extra\": [1, 2.50],\n  \"x\": \"\\u00e9\",\n"
        "  \"x\": {}\n}");
    ASSERT_TRUE(vintrel::store_keep_awake(file, true).ok());
    auto again = vintrel::parse_settings_file(slurp(file));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->values, (Settings{9000, true}));
    EXPECT_EQ(again->other_members.size(), 3u);
    put(file, "[9000]");
    ASSERT_TRUE(vintrel::store_keep_awake(file, true).ok());
    EXPECT_EQ(slurp(file), "{\n  \"port\": 9000,\n  \"keep_awake\": true\n}");

    auto none = vintrel::store_keep_awake(std::nullopt, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "no config directory");
}

// A settings file that is there but cannot be read or parsed is the user's: the store leaves it byte for
// byte and answers why, in the words of the line the start prints.
TEST(SettingsFile, StoreLeavesAFileItCannotReadAsItIs) {
    TempDir dir;
    const fs::path d = dir.path;
    ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(d / "folder.json");
    const struct {
        const char* name;
        std::string text;  // empty: made above
        const char* why;
    } cases[] = {
        {"comma.json", "{\n  \"port\": 9000,\n}", "not valid settings at line 3, column 1"},
        {"blanks.json", "{\"port\": 9000}" + std::string(70 * 1024, ' '), "larger than 65536 bytes"},
        {"string-port.json", "{\"port\": \"9000\"}", "not valid settings at line 1, column 10"},
        {"fifo.json", "", "not a regular file"},
        {"folder.json", "", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = d / c.name;
        if (!c.text.empty()) put(file, c.text);
        auto stored = vintrel::store_keep_awake(file, true);
        ASSERT_FALSE(stored.ok());
        const std::string expected = "cannot read the settings in " + file.string() + ": " + c.why;
        EXPECT_EQ(stored.error(), expected);
        if (!c.text.empty()) {
            EXPECT_EQ(slurp(file), c.text);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vintrel::load_settings_at(file), Settings{});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "; the defaults apply\n");
    }
    EXPECT_TRUE(fs::is_fifo(d / "fifo.json"));
    EXPECT_TRUE(fs::is_directory(d / "folder.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 5);
}

// A settings file linked from elsewhere (a folder of dotfiles) stays linked: the file is written where
// the link points, also when it does not exist yet, through a relative link and a chain of links.
TEST(SettingsFile, StoreWritesThroughALinkToAFileNotThereYet) {
    TempDir dir;
    const fs::path dotfiles = dir.path / "dotfiles";
    const fs::path config = dir.path / "config";
    fs::create_directories(dotfiles);
    fs::create_directories(config);
    fs::create_symlink("../dotfiles/vintrel.json", config / "settings.json");
    fs::create_symlink(config / "settings.json", config / "chained.json");
    for (const char* name : {"settings.json", "chained.json"}) {
        SCOPED_TRACE(name);
        fs::remove(dotfiles / "vintrel.json");
        ASSERT_TRUE(vintrel::store_keep_awake(config / name, true).ok());
        EXPECT_TRUE(fs::is_symlink(config / name));
        EXPECT_EQ(slurp(dotfiles / "vintrel.json"), "{\n  \"port\": 0,\n  \"keep_awake\": true\n}");
        EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
    }
}

struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

TEST(SettingsFile, StoreFailuresLeaveTheOldFile) {
    TempDir dir;
    const std::string old_text = "{\"port\":9000,\"keep_awake\":false}";

    // The config folder's place is taken by a regular file.
    put(dir.path / "cfg", "not a folder");
    auto blocked = vintrel::store_keep_awake(dir.path / "cfg" / "settings.json", true);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().find(" (os error "), std::string::npos) << blocked.error();
    EXPECT_EQ(slurp(dir.path / "cfg"), "not a folder");

    // The write stops part-way: the previous file must survive whole.
    const fs::path file = dir.path / "settings.json";
    put(file, old_text);
    {
        FileSizeLimit limit(10);
        auto cut = vintrel::store_keep_awake(file, true);
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error(), "File too large (os error 27)");
    }
    EXPECT_EQ(slurp(file), old_text);

    // A folder its owner may not write; run as root, the owner is another user, in a child, since root's
    // override would let the write through.
    if (geteuid() == 0) {
        for (const auto& p : {dir.path, file}) ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    }
    fs::permissions(dir.path, fs::perms(0555));
    const std::string denied = shell::testing::in_child([&] {
        if (!shell::testing::leave_root()) return std::string("could not become another user");
        auto st = vintrel::store_keep_awake(file, true);
        return st.ok() ? std::string("stored") : st.error();
    });
    fs::permissions(dir.path, fs::perms(0755));
    EXPECT_EQ(denied, "Permission denied (os error 13)");
    EXPECT_EQ(slurp(file), old_text);
}

}  // namespace
