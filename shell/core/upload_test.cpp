// Bodies sent in parts: which ranges make a whole body, what the parts' headers must say, how the table of
// unfinished uploads takes parts and lets them go, and the folder where the bytes wait.
#include "shell/core/upload.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "shell/base/os_error.hpp"
#include "shell/core/testing/files.hpp"

namespace {

namespace fs = std::filesystem;
using shell::PartHeaders;
using shell::PartRanges;

using shell::testing::open_in;
using shell::testing::TempDir;

const std::string OVERLAP = "the upload part overlaps one already received";
const std::string OUTSIDE = "the upload part lies outside the call's body";

TEST(PartRanges, OnlyPartsThatCoverTheBodyExactlyMakeItWhole) {
    struct Step {
        std::uint64_t offset, length;
        std::string refusal;  // empty: claimed, and then arrives
    };
    const struct {
        const char* name;
        std::uint64_t total;
        std::vector<Step> steps;
        bool complete;
    } cases[] = {
        {"in order", 3000, {{0, 1000, ""}, {1000, 1000, ""}, {2000, 1000, ""}}, true},
        {"out of order", 3000, {{2000, 1000, ""}, {0, 1000, ""}, {1000, 1000, ""}}, true},
        {"one part", 5, {{0, 5, ""}}, true},
        {"nothing to send", 0, {}, true},
        {"an empty part of an empty body", 0, {{0, 0, ""}}, true},
        {"a gap", 3000, {{0, 1000, ""}, {1000, 500, ""}, {2000, 1000, ""}}, false},
        {"the same part twice",
         3000,
         {{0, 1000, ""}, {1000, 500, ""}, {1000, 500, OVERLAP}, {2000, 1000, ""}},
         false},
        {"short, ending in an empty part",
         3000,
         {{0, 1000, ""}, {1000, 1000, ""}, {1000, 1000, OVERLAP}, {3000, 0, ""}},
         false},
        {"reaching into the part before", 3000, {{0, 1000, ""}, {999, 2001, OVERLAP}}, false},
        {"reaching into the part after", 3000, {{1000, 2000, ""}, {0, 1001, OVERLAP}}, false},
        {"inside another part", 3000, {{0, 3000, ""}, {10, 10, OVERLAP}}, true},
        {"past the end", 3000, {{0, 2000, ""}, {2000, 1001, OUTSIDE}}, false},
        {"starting past the end", 3000, {{3001, 0, OUTSIDE}}, false},
        {"a length that wraps around", 3000, {{10, UINT64_MAX - 5, OUTSIDE}}, false},
    };
    for (const auto& c : cases) {
        PartRanges r(c.total);
        for (const auto& s : c.steps) {
            auto st = r.claim(s.offset, s.length);
            EXPECT_EQ(st.ok() ? "" : st.error(), s.refusal) << c.name << " at " << s.offset;
            if (st.ok()) r.arrived(s.offset, s.length);
        }
        EXPECT_EQ(r.complete(), c.complete) << c.name;
        EXPECT_EQ(r.in_flight(), 0u) << c.name;
    }
}

TEST(PartRanges, PartsOnTheirWayHoldTheirPlaceAndScatteredPartsAreBounded) {
    PartRanges r(3000);
    ASSERT_TRUE(r.claim(0, 1000).ok());
    ASSERT_TRUE(r.claim(1000, 2000).ok());
    // Claimed but not arrived: the place is taken and the body is not whole.
    EXPECT_EQ(r.claim(1500, 10).error(), OVERLAP);
    r.arrived(0, 1000);
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.in_flight(), 1u);
    r.arrived(1000, 2000);
    EXPECT_TRUE(r.complete());

    // A page that sends one byte of every two cannot grow the table without end.
    PartRanges scattered(1000);
    std::uint64_t at = 0;
    while (scattered.claim(at, 1).ok()) at += 2;
    EXPECT_GT(at, 2u);
    EXPECT_LT(at, 1000u);
    EXPECT_EQ(scattered.claim(at, 1).error(), "the upload's parts are in too many pieces");
}

TEST(PartHeaders, ReadOnlyAsACompleteSet) {
    using Headers = std::map<std::string, std::string>;
    const Headers part{{"x-shell-upload", "abc"},         {"x-shell-upload-total", "3000"},
                       {"x-shell-upload-offset", "1000"}, {"x-shell-body-length", "500"},
                       {"x-shell-upload-more", "1"},      {"content-type", "application/octet-stream"}};
    auto read = shell::read_part_headers(part);
    ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "not a part" : read.error());
    EXPECT_EQ((*read)->id, "abc");
    EXPECT_EQ((*read)->total, 3000u);
    EXPECT_EQ((*read)->offset, 1000u);
    EXPECT_EQ((*read)->length, 500u);
    EXPECT_TRUE((*read)->more);

    Headers last = part;
    last.erase("x-shell-upload-more");
    EXPECT_FALSE((*shell::read_part_headers(last))->more);
    auto plain = shell::read_part_headers({{"x-shell-body-length", "5"}, {"x-filename", "a"}});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->has_value());

    const struct {
        const char* name;
        std::string header;
        std::optional<std::string> value;  // nothing: the header is left out
    } malformed[] = {
        {"no id", "x-shell-upload", std::nullopt},
        {"empty id", "x-shell-upload", ""},
        {"long id", "x-shell-upload", std::string(65, 'a')},
        {"no total", "x-shell-upload-total", std::nullopt},
        {"no offset", "x-shell-upload-offset", std::nullopt},
        {"no length", "x-shell-body-length", std::nullopt},
        {"negative offset", "x-shell-upload-offset", "-1"},
        {"length in hex", "x-shell-body-length", "0x10"},
        {"more than 1", "x-shell-upload-more", "0"},
    };
    for (const auto& m : malformed) {
        Headers h = part;
        if (m.value)
            h[m.header] = *m.value;
        else
            h.erase(m.header);
        auto r = shell::read_part_headers(h);
        EXPECT_TRUE(!r.ok() && r.error() == "malformed upload part") << m.name;
    }

    // An abort names its upload and nothing else.
    auto abort = shell::read_part_headers({{"x-shell-upload", "abc"}, {"x-shell-upload-abort", "1"}});
    ASSERT_TRUE(abort.ok() && abort->has_value());
    EXPECT_TRUE((*abort)->abort);
    EXPECT_EQ((*abort)->id, "abc");
    EXPECT_FALSE((*read)->abort);
    for (const Headers& h : {Headers{{"x-shell-upload-abort", "1"}},
                             Headers{{"x-shell-upload", "abc"}, {"x-shell-upload-abort", "yes"}}}) {
        auto r = shell::read_part_headers(h);
        EXPECT_TRUE(!r.ok() && r.error() == "malformed upload part") << h.begin()->first;
    }
}

// Sends parts to the table as the bridge does: joined, written, ended. Each part's text: "" when it was
// taken, "body" when it completed the upload with exactly the bytes sent, else its refusal.
class Uploads : public ::testing::Test {
protected:
    TempDir tmp;
    std::vector<fs::path> folders{tmp.path / "cache" / "uploads", tmp.path / "data" / "uploads"};
    shell::UploadCaller caller{"main", "save_download", "http://127.0.0.1:8383"};
    std::string bytes;  // what the page means to send

    void SetUp() override {
        bytes.resize(3000);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    }
    void TearDown() override {
        EXPECT_EQ(shell::unfinished_uploads(), 0u);
        EXPECT_EQ(open_in(folders[0]), 0) << "a file of an upload is still held";
    }

    std::string send(std::uint64_t offset, std::uint64_t length, bool more, std::uint64_t sent = UINT64_MAX,
                     const std::string& id = "u1") {
        PartHeaders h{id, bytes.size(), offset, length, more};
        auto part = shell::begin_part(h, caller, folders);
        if (!part.ok()) return part.error();
        sent = std::min(sent, length);
        if (auto st = (*part)->write(bytes.data() + offset, static_cast<size_t>(sent)); !st.ok())
            return st.error();
        auto body = (*part)->end();
        if (!body.ok()) return body.error();
        if (!*body) return "";
        auto all = (*body)->read_all();
        return all.ok() && *all == bytes ? "body" : "wrong body";
    }
};

TEST_F(Uploads, ABodyIsHandedOnOnlyWhenItsPartsCoverItExactly) {
    EXPECT_EQ(send(0, 1000, true), "");
    EXPECT_EQ(send(2000, 1000, true), "");
    EXPECT_EQ(shell::unfinished_uploads(), 1u);
    EXPECT_EQ(send(1000, 1000, false), "body");

    // The cases a faulty page produced: each ends the upload with its file, and no body is handed on.
    EXPECT_EQ(send(0, 1000, true), "");
    EXPECT_EQ(send(1000, 500, true), "");
    EXPECT_EQ(send(1000, 500, true), OVERLAP);
    EXPECT_EQ(send(2000, 1000, false), "unknown upload");

    EXPECT_EQ(send(0, 1000, true), "");
    EXPECT_EQ(send(1000, 1000, true), "");
    EXPECT_EQ(send(3000, 0, false), "the call's body is shorter than announced");

    EXPECT_EQ(send(0, 1000, true), "");
    EXPECT_EQ(send(0, 1000, true), OVERLAP) << "a second first part would write over the first";
    EXPECT_EQ(shell::unfinished_uploads(), 0u);

    EXPECT_EQ(send(0, 1000, true), "");
    EXPECT_EQ(send(1000, 2000, false, 1999), "the call's body is shorter than announced");

    EXPECT_EQ(send(0, 3001, false), OUTSIDE);
    EXPECT_EQ(send(1000, 1000, true), "unknown upload");
}

TEST_F(Uploads, APartFromElsewhereIsRefusedAndALostPartEndsItsUpload) {
    EXPECT_EQ(send(0, 1000, true), "");
    caller.origin = "http://localhost:8383";
    EXPECT_EQ(send(1000, 1000, true), "the upload part does not continue its upload");
    caller.origin = "http://127.0.0.1:8383";
    EXPECT_EQ(shell::unfinished_uploads(), 1u) << "a stranger's part does not end the upload";
    {
        auto part = shell::begin_part({"u1", 3000, 1000, 1000, true}, caller, folders);
        ASSERT_TRUE(part.ok()) << part.error();
        ASSERT_TRUE((*part)->write(bytes.data() + 1000, 10).ok());
    }  // its request failed before the part was whole
    EXPECT_EQ(shell::unfinished_uploads(), 0u);

    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "u2"), "");
    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "u3"), "");
    EXPECT_EQ(shell::unfinished_uploads(), 2u);
    shell::drop_uploads_of("main");
}

TEST_F(Uploads, AnAbortEndsItsUploadAtOnceOnlyForItsOwnPage) {
    EXPECT_EQ(send(0, 1000, true), "");
    shell::PartHeaders abort{"u1", 0, 0, 0, false, true};
    EXPECT_EQ(shell::abort_upload(abort, {"main", "save_download", "http://localhost:8383"}).error(),
              "the upload part does not continue its upload");
    EXPECT_EQ(shell::unfinished_uploads(), 1u);
    EXPECT_TRUE(shell::abort_upload(abort, caller).ok());
    EXPECT_EQ(shell::unfinished_uploads(), 0u);
    EXPECT_EQ(open_in(folders[0]), 0) << "the aborted upload's file is still held";
    EXPECT_TRUE(shell::abort_upload(abort, caller).ok()) << "an upload already gone is no error";
    EXPECT_EQ(send(1000, 1000, true), "unknown upload");
}

// One page holds at most half of the places, and an upload of its own that is still live is never given
// up to make room, however long it has waited for its next part: the page is refused until one ends.
TEST_F(Uploads, OnePageCannotHoldEveryPlace) {
    for (const char* id : {"a1", "a2", "a3", "a4"}) EXPECT_EQ(send(0, 1000, true, UINT64_MAX, id), "") << id;
    EXPECT_EQ(send(1000, 0, true, UINT64_MAX, "a1"), "") << "an empty part is taken";
    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "a5"), "too many unfinished uploads");
    EXPECT_EQ(shell::unfinished_uploads(), 4u);
    for (const char* id : {"a1", "a2", "a3", "a4"})
        EXPECT_EQ(send(1000, 1000, true, UINT64_MAX, id), "") << id << " was given up for another";
    EXPECT_EQ(send(2000, 1000, false, UINT64_MAX, "a4"), "body") << "a4 is whole";
    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "a5"), "") << "the place a4 left";

    const auto page_a = caller;
    caller.origin = "http://localhost:8383";
    for (const char* id : {"b1", "b2", "b3", "b4"}) EXPECT_EQ(send(0, 1000, true, UINT64_MAX, id), "") << id;
    EXPECT_EQ(shell::unfinished_uploads(), 8u);
    caller.window_label = "other";
    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "c1"), "too many unfinished uploads");
    shell::drop_uploads_of("main");
    EXPECT_EQ(send(0, 1000, true, UINT64_MAX, "c1"), "");
    shell::drop_uploads_of("other");
    caller = page_a;
}

// The first folder with room is chosen, and a small disk that lacks room for the body is passed over.
TEST(SpoolFolder, TheFirstFolderWithRoomForTheWholeBodyIsChosen) {
    const auto disk = shell::testing::disk_folder();
    if (!disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk);
    const fs::path big = tmp.path / "big" / "uploads";
    const shell::UploadCaller caller{"main", "save_download", "null"};

    // No folder has room: the system's text, before anything is created.
    const std::uint64_t huge = std::uint64_t(1) << 53;
    auto part = shell::begin_part({"u", huge, 0, 10, true}, caller, {tmp.path / "a", big});
    EXPECT_EQ(part.ok() ? "opened" : part.error(), shell::os_error_text(ENOSPC));
    EXPECT_FALSE(fs::exists(tmp.path / "a"));
    EXPECT_FALSE(fs::exists(big));
    EXPECT_EQ(shell::unfinished_uploads(), 0u);

    // An 8 MiB disk file system mounted from an image in a mount namespace of a child's own, so that
    // the mount (and with it the loop device) goes with the child however the test ends.
    const fs::path image = tmp.path / "small.img", small = tmp.path / "small";
    fs::create_directories(small);
    const std::string seen = shell::testing::in_child([&] {
        const std::string make = "truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -F '" +
                                 image.string() + "' >/dev/null 2>&1 && mount -o loop '" + image.string() +
                                 "' '" + small.string() + "' 2>/dev/null";
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            std::system(make.c_str()) != 0)
            return std::string("skip");
        const fs::path little = small / "uploads";
        std::string out;
        for (auto [total, where] :
             {std::pair{std::uint64_t(1) << 20, little}, {std::uint64_t(64) << 20, big}}) {
            auto file = shell::BodyFile::create({little, big}, total);
            if (!file.ok()) return out + file.error() + "|";
            out += (*file)->in_memory() ? "in memory|" : std::to_string(open_in(where)) + "|";
        }
        return out;
    });
    if (seen == "skip") GTEST_SKIP() << "a small file system cannot be mounted here (needs root)";
    EXPECT_EQ(seen, "1|1|") << "the open file of each body, in the folder that has room for it";
}

// A FUSE file system that reports no sizes at all, not even a block size, as some do; served by fusepy.
// It holds nothing and creates nothing.
constexpr const char* ZERO_SIZES_FS = R"PY(
import errno, stat, sys
from fusepy import FUSE, FuseOSError, Operations
class ZeroSizes(Operations):
    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o777, "st_nlink": 2}
        raise FuseOSError(errno.ENOENT)
    def statfs(self, path):
        return {}
FUSE(ZeroSizes(), sys.argv[1], foreground=True, nothreads=True)
)PY";

TEST(SpoolFolder, AFileSystemThatReportsNoBlockSizeIsJudgedByWhatItDoes) {
    // The body must land in the folder after the FUSE one: on a disk.
    const auto disk_dir = shell::testing::disk_folder();
    if (!disk_dir) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk_dir);
    const fs::path fuse = tmp.path / "fuse", script = tmp.path / "zero_sizes.py";
    const fs::path disk = tmp.path / "disk" / "uploads";
    fs::create_directories(fuse);
    std::ofstream(script) << ZERO_SIZES_FS;
    constexpr int SKIP = 77;
    // In a child with a mount namespace of its own: the mount goes with it, however the child ends.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(SKIP);
        const pid_t server = ::fork();
        if (server == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), fuse.c_str(), nullptr);
            ::_exit(127);
        }
        struct statfs st {};
        for (int i = 0; i < 400 && !(::statfs(fuse.c_str(), &st) == 0 && st.f_bsize == 0); ++i)
            ::usleep(50000);
        if (st.f_bsize != 0) {
            ::kill(server, SIGKILL);
            ::_exit(SKIP);
        }
        // Room unknown: the folder is tried, and passed over when nothing can be made in it.
        auto file = shell::BodyFile::create({fuse / "uploads", disk}, std::uint64_t(1) << 20);
        const bool on_disk = file.ok() && !(*file)->in_memory() && open_in(disk) == 1;
        ::kill(server, SIGKILL);
        ::_exit(on_disk ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIP)
        GTEST_SKIP() << "no FUSE file system can be mounted here (root, /dev/fuse and python3-fusepy)";
    ASSERT_FALSE(WIFSIGNALED(status)) << "the check ended the process: " << ::strsignal(WTERMSIG(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the body was not put in the next folder";
}

}  // namespace
