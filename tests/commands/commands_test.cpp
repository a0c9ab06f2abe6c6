// The page commands' own rules, without a display: argument readers, the save path's pieces, the
// recording containment test, and the desktop opener (a stand-in xdg-open on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "shell/core/args.hpp"
#include "shell/paths/fsutil.hpp"
#include "src/commands/links.hpp"
#include "src/commands/save_download.hpp"

namespace {
using namespace vintrel;

namespace fs = std::filesystem;
using nlohmann::json;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vintrel-cmd-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX of tmpl in place and returns that buffer, so
        // tmpl.data() has to be a writable copy of the pattern. Each fixture therefore gets its
        // own fresh directory, and the destructor removes it with all its contents.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Reads at most 1 << 20 = 1048576 bytes. A file that cannot be read yields an empty string, so
// polling a record that no opener has written yet sees zero lines rather than failing.
std::string slurp(const fs::path& p) { return shell::read_file(p, 1 << 20).value_or(""); }

// Index 0 of the variant is the JSON alternative and becomes a JSON payload. Anything else is
// passed as a raw string, which the readers treat as a bytes payload.
shell::CommandCall call_with(const std::string& command, std::variant<json, std::string> payload) {
    shell::CommandCall call;
    call.command = command;
    if (payload.index() == 0)
        call.payload = std::get<0>(std::move(payload));
    else
        call.payload = std::get<1>(std::move(payload));
    return call;
}

// Each row names the reader, the payload and either the value read or the exact rejection text.
// This lets every outcome be compared as a single json value.
TEST(ArgumentReaders, AnswerValuesOrTheShellsRejectionTexts) {
    enum Kind { Text, OptText, Bool };
    struct Case {
        Kind kind;
        std::variant<json, std::string> payload;
        json expected;  // the value read (null for "none"), or {"err": text}
    };
    // Every rejection shares this prefix naming the key and the command in backticks. The per-case
    // text that follows it says what was wrong.
    const std::string p = "invalid args `k` for command `cmd`: ";
    const Case cases[] = {
        {Text, json{{"k", "x"}}, "x"},
        {Text, json{{"k", ""}}, ""},
        {Text, json::object(), {{"err", p + "command cmd missing required key k"}}},
        {Text, json::array({"x"}), {{"err", p + "command cmd missing required key k"}}},
        {Text,
         std::string("raw"),
         {{"err", p + "command cmd expected a value for key k but the IPC call used a bytes payload"}}},
        {Text, json{{"k", nullptr}}, {{"err", p + "invalid type: unit value, expected a string"}}},
        {Text, json{{"k", 5}}, {{"err", p + "invalid type: integer `5`, expected a string"}}},
        {Text, json{{"k", true}}, {{"err", p + "invalid type: boolean `true`, expected a string"}}},
        {OptText, json{{"k", "y"}}, "y"},
        {OptText, json::object(), nullptr},
        {OptText, json{{"k", nullptr}}, nullptr},
        {OptText, json{{"k", json::array()}}, {{"err", p + "invalid type: sequence, expected a string"}}},
        {OptText,
         std::string(),
         {{"err", p + "command cmd expected a value for key k but the IPC call used a bytes payload"}}},
        {Bool, json{{"k", true}}, true},
        {Bool, json{{"k", false}}, false},
        {Bool, json::object(), {{"err", p + "command cmd missing required key k"}}},
        {Bool, json{{"k", "true"}}, {{"err", p + "invalid type: string \"true\", expected a boolean"}}},
        {Bool, json{{"k", 1.5}}, {{"err", p + "invalid type: floating point `1.5`, expected a boolean"}}},
        {Bool,
         json::parse(R"({"k": 1e3})"),
         {{"err", p + "invalid type: floating point `1000.0`, expected a boolean"}}},
        {Bool, json{{"k", -3}}, {{"err", p + "invalid type: integer `-3`, expected a boolean"}}},
        {Bool, json{{"k", json::object()}}, {{"err", p + "invalid type: map, expected a boolean"}}},
        {Bool, json{{"k", nullptr}}, {{"err", p + "invalid type: unit value, expected a boolean"}}},
        {Bool,
         std::string("\x01"),
         {{"err", p + "command cmd expected a value for key k but the IPC call used a bytes payload"}}},
    };
    // Exactly one of the three readers runs per case, chosen by kind. Its success value or error
    // is folded into json so one EXPECT_EQ checks both paths.
    for (const auto& c : cases) {
        auto call = call_with("cmd", c.payload);
        json got;
        if (c.kind == Text) {
            auto r = shell::args::required_text(call, "k");
            got = r.ok() ? json(*r) : json{{"err", r.error()}};
        } else if (c.kind == OptText) {
            auto r = shell::args::optional_text(call, "k");
            // optional_text returns a result that holds an optional. An error is checked first.
            // Then an absent key and an explicit null both map to json null, matching the OptText
            // rows above.
            got = !r.ok() ? json{{"err", r.error()}} : *r ? json(**r) : json(nullptr);
        } else {
            auto r = shell::args::required_bool(call, "k");
            got = r.ok() ? json(*r) : json{{"err", r.error()}};
        }
        // The kind prints as its enum number (Text 0, OptText 1, Bool 2). JSON payloads are
        // dumped, while a raw payload shows only the word raw.
        EXPECT_EQ(got, c.expected) << "kind " << c.kind << " payload "
                                   << (c.payload.index() == 0 ? std::get<0>(c.payload).dump() : "raw");
    }
}

TEST(ArgumentReaders, StringDescriptionsEscapeQuotesAndControls) {
    EXPECT_EQ(shell::args::describe(json("a\"b\\c\nd\x01")), "string \"a\\\"b\\\\c\\nd\\u{1}\"");
    // 18446744073709551615 is the largest unsigned 64-bit value. Its description must print it in
    // full, not as a negative signed number.
    EXPECT_EQ(shell::args::describe(json(18446744073709551615ull)), "integer `18446744073709551615`");
    EXPECT_EQ(shell::args::describe(json(-0.25)), "floating point `-0.25`");
}

// Only the last path segment of the x-filename header survives. A leading ~ becomes _, and empty
// segments, . or .. give download.bin. Any byte outside tab and printable ASCII, such as UTF-8,
// newline, DEL or NUL, also gives download.bin, as does a missing header.
TEST(SaveDownload, SuggestedNameKeepsTabAndPrintableAsciiOnlyAndNoFolder) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "download.bin"},
        {"clip 12.mp4", "clip 12.mp4"},
        {"a\tb.mp4", "a\tb.mp4"},
        {"", ""},
        {"clip%2012.mp4", "clip%2012.mp4"},
        {"../.config/autostart/x.desktop", "x.desktop"},
        {"/tmp/x", "x"},
        {"a/b/", "download.bin"},
        {"/", "download.bin"},
        {".", "download.bin"},
        {"..", "download.bin"},
        {"x/..", "download.bin"},
        {"a\\b", "a\\b"},
        {"...", "..."},
        {"~root", "_root"},
        {"~", "_"},
        {"a/~/~x", "_x"},
        {"a~b", "a~b"},
        {"caf\xc3\xa9.mp4", "download.bin"},
        {"a\nb", "download.bin"},
        {"a\x7f", "download.bin"},
        {std::string("a\0b", 3), "download.bin"},
    };
    for (const auto& [header, expected] : cases) {
        // A content-type header is always present, so only x-filename varies between cases.
        std::map<std::string, std::string> headers{{"content-type", "application/octet-stream"}};
        if (header) headers["x-filename"] = *header;
        EXPECT_EQ(suggested_name(headers), expected) << (header ? *header : "(none)");
    }
}

TEST(SaveDownload, FileBytesFromRawOrJsonArray) {
    using Payload = std::variant<json, std::string>;
    // A raw string passes through byte for byte, NUL included. A JSON array must hold integers 0
    // to 255, so [104, 105] becomes "hi" and [0, 255] becomes the two bytes 0x00 0xff. Any other
    // element or top-level type is rejected with the text shown.
    const std::pair<Payload, json> cases[] = {
        {Payload(std::string("a\0b", 3)), std::string("a\0b", 3)},
        {Payload(std::string()), ""},
        {Payload(json::array({104, 105})), "hi"},
        {Payload(json::array()), ""},
        {Payload(json::array({0, 255})), std::string("\0\xff", 2)},
        {Payload(json::array({1, 256})), {{"err", "invalid value: integer `256`, expected u8"}}},
        {Payload(json::array({-1})), {{"err", "invalid value: integer `-1`, expected u8"}}},
        {Payload(json::array({1.0})), {{"err", "invalid type: floating point `1.0`, expected u8"}}},
        {Payload(json::array({"1"})), {{"err", "invalid type: string \"1\", expected u8"}}},
        {Payload(json::array({nullptr})), {{"err", "invalid type: unit value, expected u8"}}},
        {Payload(json::array({json::array()})), {{"err", "invalid type: sequence, expected u8"}}},
        {Payload(json{{"a", 1}}), {{"err", "invalid type: map, expected a sequence"}}},
        {Payload(json("x")), {{"err", "invalid type: string \"x\", expected a sequence"}}},
    };
    for (const auto& [payload, expected] : cases) {
        // The cases are const and file_bytes takes its payload by value, so each case is moved in
        // from a copy.
        Payload copy = payload;
        auto r = file_bytes(std::move(copy));
        // An object in the expected column marks a rejection carrying its text under err. Anything
        // else is the exact byte string to expect.
        if (expected.is_object()) {
            ASSERT_FALSE(r.ok()) << expected.dump();
            EXPECT_EQ(r.error(), expected["err"]);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, expected.get<std::string>());
        }
    }
}

// Only file URLs with an empty host or localhost map to paths, with case-insensitive scheme and
// percent-decoding, so %20 gives a space and %FF gives byte 0xff. Other schemes, remote hosts, an
// encoded NUL or slash, and non-URLs all fail with one shared message.
TEST(SaveDownload, DialogUrlsBecomeLocalPathsOnlyForLocalFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {"file:///home/u/clip%2012.mp4", "/home/u/clip 12.mp4"},
        {"file://localhost/tmp/a", "/tmp/a"},
        {"file:///tmp/%FF.bin", "/tmp/\xff.bin"},
        {"file:///", "/"},
        {"FILE:/tmp/b", "/tmp/b"},
        {"file://server/share/a", nullptr},
        {"sftp://host/a", nullptr},
        {"trash:///clip.mp4", nullptr},
        {"recent:///clip.mp4", nullptr},
        {"file:///tmp/a%00.sh", nullptr},
        {"file:///tmp/a%2F..%2Fb", nullptr},
        {"file://localhost%00/tmp/a", nullptr},
        {"mailto:someone@example.com", nullptr},
        {"not a url", nullptr},
    };
    for (const auto& [url, path] : cases) {
        auto r = url_to_path(url);
        if (path) {
            ASSERT_TRUE(r.ok()) << url << ": " << r.error();
            EXPECT_EQ(*r, path) << url;
        } else {
            // On this branch the result was ok, so dereferencing it shows which path was wrongly
            // produced.
            ASSERT_FALSE(r.ok()) << url << " gave " << *r;
            EXPECT_EQ(r.error(), "URL is not a valid path");
        }
    }
    // A NUL in the text itself cuts nothing short either.
    EXPECT_FALSE(url_to_path(std::string_view("file:///tmp/a\0.sh", 17)).ok());
}

class Recordings : public ::testing::Test {
protected:
    // Builds root with a real clip, a sibling rec2 outside root, and secret.txt above it.
    void SetUp() override {
        root = dir.path / "data" / "rec";
        fs::create_directories(root / "2024" / "cam1");
        std::ofstream(root / "2024" / "cam1" / "clip.mp4") << "x";
        fs::create_directories(dir.path / "data" / "rec2");
        std::ofstream(dir.path / "data" / "rec2" / "other.mp4") << "x";
        std::ofstream(dir.path / "secret.txt") << "x";
        // escape.mp4 lies inside root but points outside it. inside.mp4 points back to the clip
        // within root. rec-link is a second name for root itself.
        fs::create_symlink(dir.path / "secret.txt", root / "escape.mp4");
        fs::create_symlink(root / "2024" / "cam1" / "clip.mp4", root / "inside.mp4");
        fs::create_symlink(root, dir.path / "rec-link");
        // A FIFO that exists inside root but is not a regular file.
        mkfifo((root / "pipe").c_str(), 0600);
    }
    TempDir dir;
    fs::path root;
};

TEST_F(Recordings, OnlyRegularFilesInsideTheCanonicalRootAreFound) {
    const std::string not_found = "the recording file was not found on this computer";
    const std::string clip = fs::canonical(root / "2024" / "cam1" / "clip.mp4").string();
    struct Case {
        std::string root, rel, expected;  // expected: canonical path, or the error text
    };
    // Slashes, dot segments and symlinks are resolved before the containment check. So a link to
    // root, a link within root, or / as root all reach the clip. Anything leaving the canonical
    // root, a directory, the FIFO or a missing file gives the same not-found text.
    const Case cases[] = {
        {root, "2024/cam1/clip.mp4", clip},
        {root, "/2024//cam1/clip.mp4/", clip},
        {root, "2024/./cam1/../cam1/clip.mp4", clip},
        {(dir.path / "rec-link").string(), "2024/cam1/clip.mp4", clip},
        {root, "inside.mp4", clip},
        {"/", fs::relative(clip, "/").string(), clip},
        {root, "../../secret.txt", not_found},
        {root, "escape.mp4", not_found},
        {root, "../rec2/other.mp4", not_found},
        {root, "", not_found},
        {root, "2024", not_found},
        {root, "pipe", not_found},
        {root, "2024/cam1/missing.mp4", not_found},
        {"", "x", "the recordings folder is not an absolute path"},
        {"recordings", "x", "the recordings folder is not an absolute path"},
        {(dir.path / "nope").string(), "x", "recordings folder: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = resolve_recording(c.root, c.rel);
        // Both a path and an error are strings here, so one comparison covers either outcome.
        EXPECT_EQ(r.ok() ? *r : r.error(), c.expected) << c.root << " + " << c.rel;
    }
}

// A stand-in xdg-open that records its arguments and its pid.
class Opener : public ::testing::Test {
protected:
    void SetUp() override {
        record = dir.path / "opened.txt";
        const fs::path bin = dir.path / "bin";
        fs::create_directory(bin);
        // The script appends "PID ARGC FIRSTARG" to the record using $$, $# and $1, so tests can
        // see how many arguments were passed and which process ran.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$$ $# $1\" >> '" << record.string() << "'\n";
        // owner_all grants read, write and execute to the owner, which the shell needs to run the
        // script.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    }
    // Restores the PATH saved in SetUp, including after a test overwrote it.
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    // Lines "PID ARGC ARG" once `count` openers have run.
    std::vector<std::string> opened(size_t count) {
        std::vector<std::string> lines;
        // Polls up to 500 times at 10 ms, roughly five seconds in all, because openers run
        // asynchronously. It may return fewer than count lines, so callers assert the size.
        for (int i = 0; i < 500; ++i) {
            lines.clear();
            std::istringstream in(slurp(record));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    static std::string args_of(const std::string& line) { return line.substr(line.find(' ') + 1); }

    TempDir dir;
    fs::path record;
    std::string old_path;
};

TEST_F(Opener, OpenUrlPassesTheNormalisedWebOrMailLinkOnly) {
    ASSERT_TRUE(open_url("HTTP://EXAMPLE.COM").ok());
    ASSERT_TRUE(open_url("mailto:Someone@Example.com").ok());
    const std::pair<const char*, const char*> refused[] = {
        {"file:///etc/passwd", "not a web or mail link: file:///etc/passwd"},
        {"FTP://x", "not a web or mail link: FTP://x"},
        {"example.com", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://x:99999/", "invalid port number"},
    };
    for (const auto& [url, text] : refused) {
        auto r = open_url(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), text);
    }
    // Only the two accepted links may reach the opener. Their lines can arrive in either order, so
    // they are compared as a set.
    auto lines = opened(2);
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> args{args_of(lines[0]), args_of(lines[1])};
    EXPECT_EQ(args, (std::set<std::string>{"1 http://example.com/", "1 mailto:Someone@Example.com"}));
}

TEST_F(Opener, RevealFileOpensTheContainingFolderAndLeavesNoZombie) {
    fs::create_directories(dir.path / "rec" / "cam 1");
    std::ofstream(dir.path / "rec" / "cam 1" / "a.mp4") << "x";
    ASSERT_TRUE(reveal_file((dir.path / "rec").string(), "cam 1/a.mp4").ok());
    auto lines = opened(1);
    ASSERT_EQ(lines.size(), 1u);
    // The opener receives one argument: the canonical folder holding the file, space included, not
    // the file itself.
    EXPECT_EQ(args_of(lines[0]), "1 " + fs::canonical(dir.path / "rec" / "cam 1").string());
    // The finished opener is collected: its process entry disappears instead of staying a zombie.
    const std::string proc = "/proc/" + lines[0].substr(0, lines[0].find(' '));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !fs::exists(proc);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << proc << " still exists";
}

TEST_F(Opener, MissingOpenerIsTheSystemsError) {
    // PATH now names only a nonexistent directory, so launching xdg-open fails with ENOENT. The
    // error text is the system's message with its code.
    setenv("PATH", (dir.path / "empty").c_str(), 1);
    auto r = open_url("https://example.com/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
