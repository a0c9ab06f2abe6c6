// Large bodies held in unnamed files: the sizes a call may announce, where the file lies, how it is put
// in place after the save dialog (what an existing file keeps, what a failure leaves), and that nothing
// is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/base/os_error.hpp"
#include "shell/core/body_file.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/testing/files.hpp"
#include "shell/paths/save_file.hpp"

namespace {

namespace fs = std::filesystem;

using shell::testing::in_child;
using shell::testing::leave_root;
using shell::testing::NOBODY;
using shell::testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Bytes that differ from their neighbours, so that a misplaced or missing block shows.
std::string pattern(size_t n, int seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 31 + seed) ^ (i >> 12));
    return out;
}

std::shared_ptr<shell::BodyFile> body_of(const fs::path& spool, const std::string& bytes) {
    auto file = shell::BodyFile::create({spool});
    EXPECT_TRUE(file.ok() && !(*file)->in_memory());
    EXPECT_TRUE((*file)->write_at(0, bytes.data(), bytes.size()).ok());
    (*file)->set_size(bytes.size());
    return *file;
}

std::string outcome(const shell::Status& s) { return s.ok() ? "saved" : s.error(); }

using shell::testing::open_in;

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

TEST(BodyFile, PartsInAnyOrderAreSavedOverAnExistingFileAndLeaveNothingBehind) {
    const auto disk = shell::testing::disk_folder();
    if (!disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk);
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

TEST(BodyFile, AnExistingFileKeepsItsLinksOwnerModeAndAttributesAndANewOneTakesItsFolders) {
    const auto disk = shell::testing::disk_folder();
    if (!disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk);
    const fs::path dir = tmp.path / "saves";
    fs::create_directories(dir);
    const std::string bytes = pattern((9 << 20) + 3, 1);
    auto body = body_of(tmp.path / "spool", bytes);
    const bool root = geteuid() == 0;

    // A second hard link sees the new bytes, and the mode stays.
    const fs::path linked = dir / "linked.bin";
    std::ofstream(linked) << "old";
    ::chmod(linked.c_str(), 0640);
    fs::create_hard_link(linked, dir / "other-name.bin");
    ASSERT_EQ(outcome(body->save_as(linked.string())), "saved");
    EXPECT_TRUE(slurp(dir / "other-name.bin") == bytes);
    struct stat st {};
    ASSERT_EQ(::stat(linked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 2u);

    // A single file keeps mode, owner, group and extended attributes.
    const fs::path single = dir / "single.bin";
    std::ofstream(single) << "an older and longer file that is replaced";
    ::chmod(single.c_str(), 0604);
    if (root) {
        ASSERT_EQ(::chown(single.c_str(), NOBODY, NOBODY), 0);
    }
    const bool attrs = ::setxattr(single.c_str(), "user.origin", "camera 2", 8, 0) == 0;
    struct stat before {};
    ::stat(single.c_str(), &before);
    ASSERT_EQ(outcome(body->save_as(single.string())), "saved");
    EXPECT_TRUE(slurp(single) == bytes);
    ASSERT_EQ(::stat(single.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    if (attrs) {
        char value[32] = {};
        EXPECT_EQ(::getxattr(single.c_str(), "user.origin", value, sizeof value), 8);
        EXPECT_STREQ(value, "camera 2");
    }

    // A new file in a folder whose files take its group gets that group, and mode 0666 less the umask.
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    const gid_t group = root ? NOBODY : getegid();
    ::chown(shared.c_str(), static_cast<uid_t>(-1), group);
    ::chmod(shared.c_str(), 02775);
    ASSERT_EQ(outcome(body->save_as((shared / "new.bin").string())), "saved");
    ASSERT_EQ(::stat((shared / "new.bin").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(st.st_gid, group);

    EXPECT_EQ(names_in(dir), (std::set<std::string>{"linked.bin", "other-name.bin", "single.bin", "shared"}))
        << "no temporary file is left";
}

TEST(BodyFile, AFileTheUserMayNotWriteIsRefusedAtEverySize) {
    const auto disk = shell::testing::disk_folder();
    if (!disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk);
    const std::string small = pattern(1 << 20, 2), large = pattern((9 << 20) + 1, 3);
    const bool root = geteuid() == 0;
    // Run as root, the saver is another user, who owns `mine` and the spool folder, and may write the
    // other folder's file but not the folder.
    const fs::path mine = tmp.path / "mine", theirs = tmp.path / "theirs", spool = tmp.path / "spool";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    fs::create_directories(spool);
    const fs::path locked = mine / "locked.bin", open_file = theirs / "open.bin";
    std::ofstream(locked) << "kept";
    std::ofstream(open_file) << "old";
    if (root) {
        for (const auto& p : {mine, locked, spool}) ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
    }
    ::chmod(locked.c_str(), 0444);
    ::chmod(open_file.c_str(), 0666);
    ::chmod(theirs.c_str(), 0555);
    ::chmod(tmp.path.c_str(), 0755);
    const std::string seen = in_child([&] {
        if (!leave_root()) return std::string("could not become another user");
        auto body = body_of(spool, large);
        std::string out = outcome(shell::save_file(locked, small));
        out += "|" + outcome(body->save_as(locked.string()));
        return out + "|" + outcome(body->save_as(open_file.string()));
    });
    ::chmod(theirs.c_str(), 0755);
    EXPECT_EQ(seen, "Permission denied (os error 13)|Permission denied (os error 13)|saved");
    EXPECT_TRUE(slurp(locked) == "kept");
    EXPECT_TRUE(slurp(open_file) == large) << "written in place";
    struct stat st {};
    ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid()) << "the owner stays";
}

TEST(BodyFile, ASaveThatFindsNoSpaceKeepsTheOldFileAndLeavesNothingBehind) {
    const auto disk = shell::testing::disk_folder();
    if (!disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk);
    const fs::path small_fs = tmp.path / "small";
    fs::create_directories(small_fs);
    const std::string old = pattern(3 << 20, 4), large = pattern(9 << 20, 5);
    auto body = body_of(tmp.path / "spool", large);
    const std::string seen = in_child([&] {
        // A 4 MiB file system of this process's own, gone with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small_fs.c_str(), "tmpfs", 0, "size=4m") != 0)
            return std::string("skip");
        const fs::path target = small_fs / "old.bin";
        if (!shell::save_file(target, old).ok()) return std::string("could not write the old file");
        // A link to a file that does not exist yet: what the save made there goes again.
        fs::create_symlink("made.bin", small_fs / "link.bin");
        std::string out = outcome(body->save_as(target.string()));
        out += "|" + outcome(shell::save_file(small_fs / "new.bin", large));
        out += "|" + outcome(body->save_as((small_fs / "link.bin").string())) + "|";
        out += slurp(target) == old ? "old file whole" : "old file changed";
        for (const auto& name : names_in(small_fs)) out += "|" + name;
        return out;
    });
    if (seen == "skip") GTEST_SKIP() << "no file system of our own can be mounted here";
    EXPECT_EQ(seen,
              "No space left on device (os error 28)|No space left on device (os error 28)|No space left on "
              "device (os error 28)|old file whole|link.bin|old.bin");
}

// Runs `work` in a child process with a mount namespace of its own, in which `script` (a shell script run
// in `folder`) has mounted what the test needs; "skip: ..." when that cannot be done here. Whatever is
// still mounted under `folder` afterwards is unmounted, last first, so that a FUSE program exits with it.
std::string in_own_mounts(const fs::path& folder, const std::string& script,
                          const std::function<std::string()>& work) {
    return in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace of our own here");
        const std::string command = "cd '" + folder.string() + "' && { " + script + "; } >/dev/null 2>&1";
        std::string out = std::system(command.c_str()) == 0 ? work() : "skip: could not mount: " + script;
        std::vector<std::string> mounted;
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point.rfind(folder.string() + "/", 0) == 0) mounted.push_back(point);
        }
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            if (::umount2(it->c_str(), 0) != 0) ::umount2(it->c_str(), MNT_DETACH);
        return out;
    });
}

// The part of a save's answer that a test compares: the text, or "saved".
std::string after(const std::string& label, const shell::Status& s) { return label + ": " + outcome(s); }

TEST(SaveFile, NoInodeOrDescriptorForTheTemporaryFileFailsTheSaveAndKeepsTheOldFile) {
    const auto disk_dir = shell::testing::disk_folder();
    if (!disk_dir) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk_dir);
    const std::string old = pattern(1 << 20, 6), bigger = pattern(3 << 20, 7);
    auto body = body_of(tmp.path / "spool", bigger);
    const fs::path disk = tmp.path / "disk";
    fs::create_directories(disk);
    // An ext4 of 16 MiB with 16 inodes, all but those of the files below taken.
    const std::string seen = in_own_mounts(
        tmp.path, "truncate -s 16M img && mkfs.ext4 -q -F -N 16 img && mount -o loop img disk", [&] {
            const fs::path target = disk / "old.bin", linked = disk / "linked.bin";
            if (!shell::save_file(target, old).ok() || !shell::save_file(linked, old).ok())
                return std::string("could not write the old files");
            fs::create_hard_link(linked, disk / "second-link.bin");
            for (int i = 0; std::ofstream(disk / ("inode-" + std::to_string(i))); ++i) {
            }
            std::string out = after("bytes", shell::save_file(target, bigger));
            out += "|" + after("body", body->save_as(target.string()));
            // No descriptor left for the temporary file once the folder and the file are open.
            std::vector<int> held;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
            for (int i = 0; i < 2 && !held.empty(); ++i) {
                ::close(held.back());
                held.pop_back();
            }
            out += "|" + after("descriptors", shell::save_file(target, bigger));
            for (int fd : held) ::close(fd);
            // Written in place (a second link), the file keeps its bytes when the disk cannot take the
            // new ones.
            out += "|" + after("in place", shell::save_file(linked, pattern(32 << 20, 8)));
            out += slurp(target) == old ? "|old file whole" : "|old file changed";
            out += slurp(disk / "second-link.bin") == old ? "|linked file whole" : "|linked file changed";
            for (const auto& name : names_in(disk))
                if (name.rfind("inode-", 0) != 0) out += "|" + name;
            ::umount2(disk.c_str(), MNT_DETACH);
            return out;
        });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen,
              "bytes: No space left on device (os error 28)|body: No space left on device (os error 28)|"
              "descriptors: Too many open files (os error 24)|in place: No space left on device (os error "
              "28)|old file whole|linked file whole|linked.bin|lost+found|old.bin|second-link.bin");
}

TEST(SaveFile, AFailedSyncIsTheSavesFailureAndLeavesNothingBehind) {
    const auto disk_dir = shell::testing::disk_folder();
    if (!disk_dir) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk_dir);
    const std::string old = pattern(1 << 20, 9), large = pattern(32 << 20, 10);
    auto body = body_of(tmp.path / "spool", large);
    // Two ext4 of 64 MiB whose images lie on 8 MiB of memory each: writes are taken into the page cache
    // and fail only when they reach the image, as on a thin-provisioned disk. One each, as the first
    // failure turns its file system read-only.
    std::string script = "true";
    for (const char* disk : {"over", "new"})
        script += std::string(" && mkdir -p ") + disk + "/backing " + disk +
                  "/fs && mount -t tmpfs -o size=8m tmpfs " + disk + "/backing && truncate -s 64M " + disk +
                  "/backing/img && mkfs.ext4 -q -F " + disk + "/backing/img && mount -o loop " + disk +
                  "/backing/img " + disk + "/fs";
    const std::string seen = in_own_mounts(tmp.path, script, [&] {
        const fs::path over = tmp.path / "over" / "fs", made = tmp.path / "new" / "fs";
        const fs::path target = over / "old.bin";
        if (!shell::save_file(target, old).ok()) return std::string("could not write the old file");
        // Which error comes first depends on when the kernel writes back: the write itself meets the file
        // system turned read-only when writeback failed while it was still writing.
        auto failed = [](const std::string& label, const shell::Status& s) {
            const std::string text = outcome(s);
            return label + ": " +
                   (text == "No space left on device (os error 28)" ||
                            text == "Read-only file system (os error 30)" ||
                            text == "Input/output error (os error 5)"
                        ? "the disk's error"
                        : text);
        };
        std::string out = failed("over", body->save_as(target.string()));
        out += "|" + failed("new", shell::save_file(made / "new.bin", large));
        out += slurp(target) == old ? "|old file whole" : "|old file changed";
        for (const auto& dir : {over, made})
            for (const auto& name : names_in(dir)) out += "|" + name;
        ::umount2(over.c_str(), MNT_DETACH);
        ::umount2(made.c_str(), MNT_DETACH);
        return out;
    });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen,
              "over: the disk's error|new: the disk's error|old file whole|lost+found|old.bin|lost+found");
}

TEST(SaveFile, AFifoWithoutAReaderFailsAtOnce) {
    TempDir tmp;
    const fs::path fifo = tmp.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("fifo", tmp.path / "link");
    // In a child that a blocked open cannot hold beyond its alarm.
    const std::string seen = in_child([&] {
        ::alarm(20);
        return after("fifo", shell::save_file(fifo, "bytes")) + "|" +
               after("link", shell::save_file(tmp.path / "link", "bytes"));
    });
    EXPECT_EQ(seen,
              "fifo: No such device or address (os error 6)|link: No such device or address (os error 6)");
}

TEST(SaveFile, TheTemporaryFileHasNoNameWhileItIsFilledAndGoesWithAFailureAfterTheFolderMoved) {
    TempDir tmp;
    const fs::path dir = tmp.path / "saves";
    fs::create_directories(dir);
    std::ofstream(dir / "old.bin") << "old";
    const std::string bytes = pattern(1 << 20, 11);
    auto writer = [&](const std::function<void()>& meanwhile, bool fail) {
        return [&, meanwhile, fail](int fd) -> shell::Status {
            meanwhile();
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                return shell::os_error(errno);
            if (fail) return shell::err("the page went away");
            return {};
        };
    };
    std::set<std::string> during;
    ASSERT_EQ(outcome(shell::save_file(dir / "old.bin", bytes.size(),
                                       writer([&] { during = names_in(dir); }, false))),
              "saved");
    EXPECT_EQ(during, std::set<std::string>{"old.bin"}) << "a killed program would leave a temporary file";
    EXPECT_TRUE(slurp(dir / "old.bin") == bytes);

    // The folder is renamed while the bytes are written: the save still ends there, either way.
    const fs::path moved = tmp.path / "moved";
    std::ofstream(dir / "old.bin") << "old";
    EXPECT_EQ(outcome(shell::save_file(dir / "old.bin", bytes.size(),
                                       writer([&] { fs::rename(dir, moved); }, true))),
              "the page went away");
    EXPECT_EQ(names_in(moved), std::set<std::string>{"old.bin"});
    EXPECT_EQ(slurp(moved / "old.bin"), "old");
    EXPECT_EQ(outcome(shell::save_file(moved / "old.bin", bytes.size(),
                                       writer([&] { fs::rename(moved, dir); }, false))),
              "saved");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"old.bin"});
    EXPECT_TRUE(slurp(dir / "old.bin") == bytes);
}

// The bytes the file system of `folder` has free for this user, once what was written is on the disk.
std::uint64_t free_bytes(const fs::path& folder) {
    ::sync();
    struct statvfs v {};
    return ::statvfs(folder.c_str(), &v) == 0 ? std::uint64_t(v.f_bavail) * v.f_frsize : 0;
}

// Takes all but `leave` bytes of the file system of `folder` with the file "filler": reserved, or written
// where the file system has no fallocate.
bool leave_free(const fs::path& folder, std::uint64_t leave) {
    const std::uint64_t free = free_bytes(folder);
    if (free < leave) return false;
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fallocate(fd, 0, 0, static_cast<off_t>(free - leave)) == 0;
    if (!ok && errno == EOPNOTSUPP) {
        const std::string block(1 << 20, '\0');
        ok = true;
        for (std::uint64_t left = free - leave; ok && left > 0;) {
            const ssize_t n = ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
            ok = n > 0;
            if (ok) left -= static_cast<std::uint64_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
    }
    ::close(fd);
    return ok;
}

// The bytes that the quota group of the btrfs subvolume `folder` counts, once what was written is on the
// disk; 0 when that cannot be read.
std::uint64_t quota_usage(const fs::path& folder) {
    ::sync();
    FILE* p = ::popen(("btrfs qgroup show --raw -f '" + folder.string() + "' 2>/dev/null").c_str(), "r");
    if (!p) return 0;
    std::uint64_t usage = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        if (std::strncmp(line, "0/", 2) == 0) std::sscanf(line, "%*s %" SCNu64, &usage);
    ::pclose(p);
    return usage;
}

TEST(SaveFile, AWriteInPlaceWithoutRoomKeepsTheOldBytesTheFreeSpaceAndTheQuota) {
    TempDir tmp;
    // Each script mounts, in the folder named as the case, a file system at "fs" (where free room and a
    // quota are counted) and the folder "disk" that is saved in.
    const std::string btrfs = "truncate -s 256M IMG && mkfs.btrfs -q -f IMG && mount -o loop IMG NAME/fs";
    const std::string overlay =
        btrfs +
        " && mkdir NAME/fs/lower NAME/fs/upper NAME/fs/work && mount -t overlay overlay "
        "-o lowerdir=$PWD/NAME/fs/lower,upperdir=$PWD/NAME/fs/upper,workdir=$PWD/NAME/"
        "fs/work NAME/disk";
    const struct {
        const char* name;
        std::string script;
        int old_mib, free_mib, new_mib, room_mib;  // free_mib 0: the disk is left as it is
        const char* answer;
        int room_tail = 0;  // bytes past room_mib: a shorter save that ends inside a block is cloned padded
    } cases[] = {
        // Reserving the new length takes the free blocks past the file's end: they must come back.
        {"ext4",
         "truncate -s 40M IMG && mkfs.ext4 -q -F -m 0 IMG && mount -o loop IMG NAME/fs && mount --bind "
         "NAME/fs "
         "NAME/disk",
         20, 6, 27, 27, "No space left on device (os error 28)"},
        // Copy-on-write: every byte written goes to a new block, so the same length needs its own room.
        {"btrfs", btrfs + " && mount --bind NAME/fs NAME/disk", 7, 3, 7, 7,
         "No space left on device (os error 28)"},
        // A quota that no look at free space sees, and which an overwrite is charged to in full.
        {"btrfs quota",
         btrfs + " && btrfs subvolume create NAME/fs/sub && btrfs quota enable NAME/fs && btrfs qgroup limit "
                 "40M NAME/fs/sub && mount --bind NAME/fs/sub NAME/disk",
         20, 0, 30, 15, "Disk quota exceeded (os error 122)"},
        // A layer whose own type hides the copy-on-write file system below: one request, and several.
        {"overlay small", overlay, 7, 3, 7, 7, "No space left on device (os error 28)"},
        {"overlay large", overlay, 48, 16, 48, 48, "No space left on device (os error 28)"},
        {"btrfs, shorter, ends inside a block", btrfs + " && mount --bind NAME/fs NAME/disk", 7, 3, 7, 3,
         "No space left on device (os error 28)", 1000},
        {"overlay, shorter, ends inside a block", overlay, 7, 3, 7, 2,
         "No space left on device (os error 28)", 4097},
    };
    std::string skipped;
    int case_number = 0;
    for (const auto& c : cases) {
        const std::string name = "case" + std::to_string(++case_number);
        const fs::path space = tmp.path / name / "fs", disk = tmp.path / name / "disk";
        fs::create_directories(space);
        fs::create_directories(disk);
        std::string script = std::regex_replace(c.script, std::regex("IMG"), "img-" + name);
        script = std::regex_replace(script, std::regex("NAME"), name);
        const bool quota = c.free_mib == 0;
        const std::string seen = in_own_mounts(tmp.path, script, [&] {
            // Written in place: the file has a second link.
            const fs::path file = disk / "old.bin", second = disk / "second.bin";
            const std::string old = pattern(size_t(c.old_mib) << 20, 12);
            if (!shell::save_file(file, old).ok()) return std::string("could not write the old file");
            fs::create_hard_link(file, second);
            if (!quota && !leave_free(space, std::uint64_t(c.free_mib) << 20))
                return std::string("could not fill it");
            const std::uint64_t before = free_bytes(space), used = quota ? quota_usage(disk) : 0;
            std::string out = after("full", shell::save_file(file, pattern(size_t(c.new_mib) << 20, 13)));
            out += slurp(second) == old ? "|old bytes" : "|old bytes changed";
            // Within what the file's own block map may keep of having grown.
            const std::uint64_t now = free_bytes(space);
            out += now + (64 << 10) >= before ? "|free space kept"
                                              : "|free space " + std::to_string(before >> 10) +
                                                    " KiB, then " + std::to_string(now >> 10) + " KiB";
            if (quota) {
                const std::uint64_t counted = quota_usage(disk);
                out += used > 0 && counted <= used + (64 << 10)
                           ? "|quota kept"
                           : "|quota " + std::to_string(used >> 10) + " KiB, then " +
                                 std::to_string(counted >> 10) + " KiB";
            }
            fs::remove(space / "filler");
            (void)free_bytes(space);  // a copy-on-write file system frees the blocks once this is on the disk
            const std::string fresh = pattern((size_t(c.room_mib) << 20) + size_t(c.room_tail), 14);
            out += "|" + after("room", shell::save_file(file, fresh));
            out += slurp(second) == fresh ? "|new bytes" : "|other bytes";
            return out;
        });
        if (seen.rfind("skip: ", 0) == 0) {
            skipped += std::string(c.name) + ": " + seen.substr(6) + "; ";
            continue;
        }
        EXPECT_EQ(seen, std::string("full: ") + c.answer + "|old bytes|free space kept" +
                            (quota ? "|quota kept" : "") + "|room: saved|new bytes")
            << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(SaveFile, AWriteInPlaceHoldsItsRoomBeforeAnotherWriterFillsTheDisk) {
    TempDir tmp;
    // A recording server that writes to the same disk takes every free block the moment the save's first
    // byte reaches the file: a save that held its room before is whole, one that did not loses old bytes.
    const struct {
        const char* name;
        const char* script;
        int old_mib, free_mib, new_mib;
        const char* seen;
    } cases[] = {
        // No fallocate: the room can only be held by growing the file first.
        {"ntfs-3g", "truncate -s 64M IMG && mkntfs -q -F -f IMG && mount -t ntfs-3g -o loop IMG NAME", 24, 6,
         26, "saved|new bytes|the other writer filled the disk"},
        {"ntfs-3g too small",
         "truncate -s 64M IMG && mkntfs -q -F -f IMG && mount -t ntfs-3g -o loop IMG NAME", 24, 1, 26,
         "No space left on device (os error 28)|old bytes|free space kept"},
        // A reservation holds it.
        {"ext4", "truncate -s 40M IMG && mkfs.ext4 -q -F -m 0 IMG && mount -o loop IMG NAME", 20, 6, 24,
         "saved|new bytes|the other writer filled the disk"},
    };
    std::string skipped;
    int case_number = 0;
    for (const auto& c : cases) {
        const std::string name = "case" + std::to_string(++case_number);
        const fs::path disk = tmp.path / name;
        fs::create_directories(disk);
        std::string script = std::regex_replace(c.script, std::regex("IMG"), "img-" + name);
        script = std::regex_replace(script, std::regex("NAME"), name);
        const std::string seen = in_own_mounts(tmp.path, script, [&] {
            const fs::path file = disk / "old.bin", second = disk / "second.bin";
            const std::string old = pattern(size_t(c.old_mib) << 20, 17),
                              fresh = pattern(size_t(c.new_mib) << 20, 18);
            if (!shell::save_file(file, old).ok()) return std::string("could not write the old file");
            fs::create_hard_link(file, second);
            if (!leave_free(disk, std::uint64_t(c.free_mib) << 20)) return std::string("could not fill it");
            const std::uint64_t before = free_bytes(disk);
            bool filled = false;
            const shell::Status saved = shell::save_file(file, fresh.size(), [&](int fd) -> shell::Status {
                const int other = ::open((disk / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                const std::string block(1 << 20, 'x');
                for (size_t step = block.size(); other >= 0 && step >= 512; step /= 2)
                    while (::write(other, block.data(), step) == static_cast<ssize_t>(step)) {
                    }
                filled = other >= 0 && ::fsync(other) == 0 && ::close(other) == 0;
                std::string_view rest = fresh;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return shell::os_error(n < 0 ? errno : EIO);
                    rest.remove_prefix(static_cast<size_t>(n));
                }
                return {};
            });
            std::string out = outcome(saved);
            const std::string now = slurp(second);
            out += now == fresh ? "|new bytes" : now == old ? "|old bytes" : "|old bytes changed";
            if (filled) {
                out += "|the other writer filled the disk";
            } else {
                const std::uint64_t left = free_bytes(disk);
                out += left + (64 << 10) >= before ? "|free space kept"
                                                   : "|free space " + std::to_string(before >> 10) +
                                                         " KiB, then " + std::to_string(left >> 10) + " KiB";
            }
            return out;
        });
        if (seen.rfind("skip: ", 0) == 0) {
            skipped += std::string(c.name) + ": " + seen.substr(6) + "; ";
            continue;
        }
        EXPECT_EQ(seen, c.seen) << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(SaveFile, AFileSystemThatKeepsNoOwnersOrModesTakesASaveOverAFile) {
    const auto disk_dir = shell::testing::disk_folder();
    if (!disk_dir) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    TempDir tmp(*disk_dir);
    fs::create_directories(tmp.path / "fat");
    const std::string bytes = pattern(3 << 20, 19);
    auto body = body_of(tmp.path / "spool", pattern(5 << 20, 20));
    // FAT through FUSE answers ENOSYS to a change of owner or mode: there is none to keep.
    const std::string seen =
        in_own_mounts(tmp.path, "truncate -s 64M img && mkfs.vfat img && fusefat -o rw+ img fat", [&] {
            const fs::path file = tmp.path / "fat" / "clip.mp4";
            std::string out = after("new", shell::save_file(file, "old bytes"));
            out += "|" + after("over", shell::save_file(file, bytes));
            out += slurp(file) == bytes ? " new bytes" : " other bytes";
            out += "|" + after("body", body->save_as(file.string()));
            out += slurp(file) == pattern(5 << 20, 20) ? " new bytes" : " other bytes";
            for (const auto& name : names_in(tmp.path / "fat")) out += "|" + name;
            return out;
        });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen, "new: saved|over: saved new bytes|body: saved new bytes|clip.mp4");
}

TEST(SaveFile, ANewFileAppearsUnderItsNameOnlyWholeAndNeverOverWhatCameMeanwhile) {
    TempDir tmp;
    const fs::path dir = tmp.path / "saves";
    fs::create_directories(dir);
    const std::string bytes = pattern(4 << 20, 15);

    // Killed halfway through the copy: nothing is left under the name, nor beside it.
    const std::string killed = in_child([&] {
        (void)shell::save_file(dir / "clip.mp4", bytes.size(), [&](int fd) -> shell::Status {
            if (::write(fd, bytes.data(), bytes.size() / 2) < 0) return shell::os_error(errno);
            ::raise(SIGKILL);
            return {};
        });
        return std::string("not killed");
    });
    EXPECT_EQ(killed, "");
    EXPECT_EQ(names_in(dir), std::set<std::string>{});

    // What takes the name, or the folder going, while the bytes are written fails the save; what came
    // stays as it came, and nothing else is left.
    const struct {
        const char* what;
        std::function<void()> meanwhile;
        const char* answer;
        std::function<bool()> as_it_came;
    } cases[] = {
        {"file", [&] { std::ofstream(dir / "clip.mp4") << "theirs"; }, "File exists (os error 17)",
         [&] { return slurp(dir / "clip.mp4") == "theirs"; }},
        {"link", [&] { fs::create_symlink("elsewhere", dir / "clip.mp4"); }, "File exists (os error 17)",
         [&] { return fs::is_symlink(dir / "clip.mp4"); }},
        {"folder", [&] { fs::create_directory(dir / "clip.mp4"); }, "File exists (os error 17)",
         [&] { return fs::is_directory(dir / "clip.mp4") && fs::is_empty(dir / "clip.mp4"); }},
        {"folder gone", [&] { fs::remove(dir); }, "No such file or directory (os error 2)",
         [&] { return !fs::exists(dir); }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const shell::Status saved =
            shell::save_file(dir / "clip.mp4", bytes.size(), [&](int fd) -> shell::Status {
                c.meanwhile();
                if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                    return shell::os_error(errno);
                return {};
            });
        EXPECT_EQ(outcome(saved), c.answer) << c.what;
        EXPECT_TRUE(c.as_it_came()) << c.what;
        if (fs::exists(dir)) {
            EXPECT_EQ(names_in(dir), std::set<std::string>{"clip.mp4"}) << c.what;
        }
    }
}

// The inode flags (lsattr's letters) of a file, "" when they cannot be read.
std::string inode_flags(const fs::path& file) {
    const std::string command = "lsattr '" + file.string() + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "";
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    if (!read) return "";
    std::string flags(line, std::strcspn(line, " "));
    flags.erase(std::remove(flags.begin(), flags.end(), '-'), flags.end());
    return flags;
}

TEST(SaveFile, AnExistingFileKeepsItsInodeFlagsButNoPrivilegeGoesToTheNewBytes) {
    TempDir tmp;
    fs::create_directories(tmp.path / "fs");
    // btrfs: it has all three flags (no dump, no access times, no copy-on-write).
    const std::string seen =
        in_own_mounts(tmp.path, "truncate -s 256M img && mkfs.btrfs -q -f img && mount -o loop img fs", [&] {
            const fs::path dir = tmp.path / "fs";
            const fs::path flagged = dir / "flagged.bin", single = dir / "tool", linked = dir / "linked-tool";
            std::string out;
            // No copy-on-write takes only on an empty file.
            std::ofstream(flagged).flush();
            if (std::system(("chattr +dAC '" + flagged.string() + "'").c_str()) != 0)
                return std::string("skip: chattr could not set the flags");
            std::ofstream(flagged) << "old";
            out += "before " + inode_flags(flagged);
            out += "|" + after("flags", shell::save_file(flagged, pattern(1 << 20, 16)));
            out += " " + inode_flags(flagged);
            // A program that runs as its owner, with a capability: renamed over, and written in place.
            vfs_cap_data caps{};
            caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
            caps.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
            for (const auto& file : {single, linked}) {
                std::ofstream(file) << "#!/bin/sh\n";
                ::chmod(file.c_str(), 06755);
                if (::setxattr(file.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
                    return std::string("skip: no file capabilities can be set here");
            }
            fs::create_hard_link(linked, dir / "second-link");
            for (const auto& file : {single, linked}) {
                out += "|" + after(file.filename().string(), shell::save_file(file, "page bytes"));
                struct stat st {};
                ::stat(file.c_str(), &st);
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
                out += std::string(" ") + mode;
                out += ::getxattr(file.c_str(), "security.capability", nullptr, 0) < 0 ? " no capability"
                                                                                       : " capability";
            }
            ::umount2(dir.c_str(), MNT_DETACH);
            return out;
        });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen,
              "before dAC|flags: saved dAC|tool: saved 0755 no capability|linked-tool: saved 0755 no "
              "capability");
}

// Writes all of `bytes` into `fd`.
shell::Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return shell::os_error(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// The texts of the refusals of a save over a file that no safe way is left for.
const std::string OTHER_NAMES =
    "The file has other names (hard links) and cannot be replaced safely on this file system; save it "
    "under another name";
const std::string THEIRS =
    "A new file cannot keep this file's owner, mode or attributes, and the file cannot be replaced safely "
    "on this file system; save it under another name";
const std::string FOLDER_LOCKED =
    "The file's folder cannot be written, and the file cannot be replaced safely on this file system; save "
    "it under another name";

TEST(SaveFile, AnOverwriteIsRefusedOnlyWhereNoSafeWayIsLeftBeforeAnyByteIsWrittenAndSaysWhy) {
    TempDir tmp;
    // Each script mounts, at the folder named as the case, what the file's folder "saves" lies on.
    const std::string btrfs = "truncate -s 256M IMG && mkfs.btrfs -q -f IMG && mount -o loop IMG NAME";
    const std::string ext4 = "truncate -s 64M IMG && mkfs.ext4 -q -F IMG && mount -o loop IMG NAME";
    const std::string bindfs = "mkdir NAME-src && bindfs -o allow_other NAME-src NAME";
    // A container's image: the file and its second name in the lower layer, the upper on ext4.
    const std::string overlay =
        "mkdir NAME-fs && truncate -s 64M IMG && mkfs.ext4 -q -F IMG && mount -o loop IMG NAME-fs && "
        "mkdir -p NAME-fs/lower/saves NAME-fs/upper NAME-fs/work && head -c 3M /dev/urandom > "
        "NAME-fs/lower/saves/old.bin && ln NAME-fs/lower/saves/old.bin NAME-fs/lower/saves/second.bin && "
        "mount -t overlay overlay -o index=on,lowerdir=$PWD/NAME-fs/lower,upperdir=$PWD/NAME-fs/upper,"
        "workdir=$PWD/NAME-fs/work NAME";
    const struct {
        const char* name;
        std::string script;
        int links;
        int folder;  // not 0: saved as another user, who may write the file; its folder in this mode
        bool link;   // saved at a symbolic link to the file
        bool spool;  // the body is spooled on the same file system, in a folder of that user's
        std::string seen;
    } cases[] = {
        {"btrfs, locked folder, spool beside", btrfs, 1, 0555, false, true, "saved|new bytes|old.bin"},
        {"btrfs, locked folder", btrfs, 1, 0555, false, false,
         FOLDER_LOCKED + "|nothing written|old bytes|old.bin"},
        {"ext4, locked folder", ext4, 1, 0555, false, false, "saved|written|new bytes|old.bin"},
        {"overlay over ext4, two links", overlay, 2, 0, false, false,
         "saved|written|new bytes|second name: new bytes|old.bin|second.bin"},
        {"bindfs, two links", bindfs, 2, 0, false, false,
         OTHER_NAMES + "|nothing written|old bytes|second name: old bytes|old.bin|second.bin"},
        {"bindfs, another user's file", bindfs, 1, 0777, false, false,
         THEIRS + "|nothing written|old bytes|old.bin"},
        {"bindfs, through a link", bindfs, 1, 0, true, false, "saved|written|new bytes|link kept|old.bin"},
        {"ntfs-3g on an image file, two links",
         "truncate -s 64M IMG && mkntfs -q -F -f IMG && ntfs-3g IMG NAME", 2, 0, false, false,
         OTHER_NAMES + "|nothing written|old bytes|second name: old bytes|old.bin|second.bin"},
    };
    const std::string fresh = pattern((5 << 20) + 7, 22);
    ::chmod(tmp.path.c_str(), 0755);
    std::string skipped;
    int case_number = 0;
    for (const auto& c : cases) {
        const std::string name = "case" + std::to_string(++case_number);
        const fs::path disk = tmp.path / name, saves = disk / "saves", file = saves / "old.bin";
        fs::create_directories(disk);
        std::string script = std::regex_replace(c.script, std::regex("IMG"), "img-" + name);
        script = std::regex_replace(script, std::regex("NAME"), name);
        const std::string seen = in_own_mounts(tmp.path, script, [&] {
            if (!fs::exists(file)) {
                fs::create_directories(saves);
                std::ofstream(file) << pattern(3 << 20, 21);
                if (c.links == 2) fs::create_hard_link(file, saves / "second.bin");
            }
            const std::string old = slurp(file);
            if (c.link) fs::create_symlink("saves/old.bin", disk / "link.bin");
            const fs::path spool = disk / "spool";
            if (c.folder != 0) {
                ::chmod(file.c_str(), 0666);
                ::chmod(saves.c_str(), static_cast<mode_t>(c.folder));
                fs::create_directories(spool);
                if (::chown(spool.c_str(), NOBODY, NOBODY) != 0) return std::string("could not chown");
            }
            const fs::path target = c.link ? disk / "link.bin" : file;
            std::string out = in_child([&] {
                if (c.folder != 0 && !leave_root()) return std::string("could not become another user");
                if (c.spool) return outcome(body_of(spool, fresh)->save_as(target.string()));
                bool written = false;
                const shell::Status saved = shell::save_file(target, fresh.size(), [&](int fd) {
                    written = true;
                    return write_all(fd, fresh);
                });
                return outcome(saved) + (written ? "|written" : "|nothing written");
            });
            ::chmod(saves.c_str(), 0755);
            const std::string now = slurp(file);
            out += now == fresh ? "|new bytes" : now == old ? "|old bytes" : "|other bytes";
            if (c.links == 2) {
                const std::string second = slurp(saves / "second.bin");
                out += second == fresh ? "|second name: new bytes"
                       : second == old ? "|second name: old bytes"
                                       : "|second name: other";
            }
            if (c.link)
                out += fs::is_symlink(disk / "link.bin") &&
                               fs::read_symlink(disk / "link.bin") == "saves/old.bin"
                           ? "|link kept"
                           : "|link changed";
            for (const auto& n : names_in(saves)) out += "|" + n;
            return out;
        });
        if (seen.rfind("skip: ", 0) == 0) {
            skipped += std::string(c.name) + ": " + seen.substr(6) + "; ";
            continue;
        }
        EXPECT_EQ(seen, c.seen) << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(SaveFile, CompressibleBytesAreStoredCompressedAndChargedSoToABtrfsQuota) {
    TempDir tmp;
    fs::create_directories(tmp.path / "fs");
    const std::string seen = in_own_mounts(
        tmp.path,
        "truncate -s 512M img && mkfs.btrfs -q -f img && mount -o loop,compress=zstd img fs && btrfs "
        "subvolume create fs/sub && btrfs quota enable fs && btrfs qgroup limit 40M fs/sub",
        [&] {
            const fs::path disk = tmp.path / "fs" / "sub";
            const fs::path linked = disk / "linked.bin", single = disk / "single.bin";
            // Bytes that do not compress under the limit, and 30 MiB of a text that does.
            if (!shell::save_file(linked, pattern(20 << 20, 23)).ok() ||
                !shell::save_file(single, pattern(4 << 20, 24)).ok())
                return std::string("could not write the old files");
            fs::create_hard_link(linked, disk / "second.bin");
            std::string fresh;
            while (fresh.size() < (30u << 20)) fresh += "camera 2 recorded motion at the gate; ";
            std::string out = after("two links", shell::save_file(linked, fresh));
            out += slurp(disk / "second.bin") == fresh ? " new bytes" : " other bytes";
            out += "|" + after("one link", shell::save_file(single, fresh));
            out += slurp(single) == fresh ? " new bytes" : " other bytes";
            const std::uint64_t used = quota_usage(disk);
            out += used > 0 && used < (8u << 20) ? "|stored compressed"
                                                 : "|quota counts " + std::to_string(used >> 10) + " KiB";
            ::umount2((tmp.path / "fs").c_str(), MNT_DETACH);
            return out;
        });
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen.substr(6);
    EXPECT_EQ(seen, "two links: saved new bytes|one link: saved new bytes|stored compressed");
}

TEST(SaveFile, ARefusedWriteInPlaceKeepsTheFilesModeAndCapabilities) {
    TempDir tmp;
    const std::string ext4 = "truncate -s 40M IMG && mkfs.ext4 -q -F -m 0 IMG && mount -o loop IMG NAME-fs";
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"ext4", ext4 + " && mount --bind NAME-fs NAME"},
        {"overlay over ext4", ext4 + " && mkdir NAME-fs/lower NAME-fs/upper NAME-fs/work && mount -t overlay "
                                     "overlay -o lowerdir=$PWD/NAME-fs/lower,upperdir=$PWD/NAME-fs/upper,"
                                     "workdir=$PWD/NAME-fs/work NAME"},
    };
    std::string skipped;
    int case_number = 0;
    for (const auto& c : cases) {
        const std::string name = "case" + std::to_string(++case_number);
        const fs::path disk = tmp.path / name, space = tmp.path / (name + "-fs");
        fs::create_directories(disk);
        fs::create_directories(space);
        std::string script = std::regex_replace(c.script, std::regex("IMG"), "img-" + name);
        script = std::regex_replace(script, std::regex("NAME"), name);
        const std::string seen = in_own_mounts(tmp.path, script, [&] {
            // A program that runs as its owner, with a capability, and a second name: written in place.
            const fs::path file = disk / "tool";
            const std::string old = pattern(20 << 20, 25);
            if (!shell::save_file(file, old).ok()) return std::string("could not write the old file");
            fs::create_hard_link(file, disk / "second-name");
            vfs_cap_data caps{};
            caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
            caps.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
            ::chmod(file.c_str(), 04755);
            if (::setxattr(file.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
                return std::string("skip: no file capabilities can be set here");
            if (!leave_free(space, 6 << 20)) return std::string("could not fill it");
            std::string out = outcome(shell::save_file(file, pattern(27 << 20, 26)));
            out += slurp(file) == old ? "|old bytes" : "|old bytes changed";
            struct stat st {};
            ::stat(file.c_str(), &st);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            out += std::string("|") + mode;
            out += ::getxattr(file.c_str(), "security.capability", nullptr, 0) < 0 ? "|no capability"
                                                                                   : "|capability";
            return out;
        });
        if (seen.rfind("skip: ", 0) == 0) {
            skipped += std::string(c.name) + ": " + seen.substr(6) + "; ";
            continue;
        }
        EXPECT_EQ(seen, "No space left on device (os error 28)|old bytes|4755|capability") << c.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
