#include "shell/paths/save_file.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "shell/base/os_error.hpp"
#include "shell/paths/open_nonblocking.hpp"

// GIO's g_file_replace makes the same choice for local files (a renamed temporary file where the old
// file's owner, group and mode can be kept, else a write in place), but it carries no extended
// attributes over, so a file's ACL or labels would be lost, it leaves a half-written new file behind
// when a save fails, and it falls back to a write in place on any failure to make its temporary file,
// a full disk among them. Hence this small function of our own.

namespace shell {
namespace {

using Attributes = std::map<std::string, std::string>;

// 0 or the error of the close: a file system that reports a failed write only there (NFS, a full quota)
// must not have the save pass. Linux frees the descriptor even when interrupted.
int close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

Status failed_with(int errnum, int fd) {
    ::close(fd);
    return os_error(errnum);
}

// 0, or ENODATA when the attribute went meanwhile, or another error.
int read_attribute(int fd, const char* name, std::string& value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return errno;
        value.resize(static_cast<size_t>(size));
        const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile, ask again
    }
}

// The file's extended attributes into `out`, none on a file system without them: 0 or the error.
int read_attributes(int fd, Attributes& out) {
    out.clear();
    std::string names;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP ? 0 : errno;
        names.resize(static_cast<size_t>(size));
        const ssize_t n = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) return errno;
    }
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value;
        const int e = read_attribute(fd, name.c_str(), value);
        if (e == ENODATA) continue;
        if (e != 0) return e;
        out.emplace(name, std::move(value));
    }
    return 0;
}

// What a privileged file keeps only while its bytes are the ones it was given: the kernel clears the
// set-user-ID bit, the set-group-ID bit of a file its group may run, and the file's capabilities when a
// process without privileges writes it. Bytes from a page never inherit them, whoever saves.
constexpr const char* CAPABILITIES = "security.capability";

mode_t without_privileges(mode_t mode) {
    mode &= 07777 & ~S_ISUID;
    return (mode & S_IXGRP) ? mode & ~S_ISGID : mode;
}

// The inode flags (chattr) that the file's owner may set and that say how its content is kept: no dump,
// no access times, no copy-on-write, synchronous writes, compression or none. They go with the content.
constexpr unsigned CARRIED_FLAGS =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

// The file's inode flags, none on a file system without them: 0 or the error.
int read_flags(int fd, unsigned& flags) {
    int raw = 0;  // the kernel reads and writes an int, whatever the ioctl's declared type
    flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) == 0) {
        flags = static_cast<unsigned>(raw);
        return 0;
    }
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS ? 0 : errno;
}

// Gives the empty temporary file `fd` exactly the carried flags `wanted` (no copy-on-write takes only
// before the first byte): 0, or the error (EPERM where a flag did not take).
int carry_flags(int fd, unsigned wanted) {
    unsigned has = 0;
    if (const int e = read_flags(fd, has); e != 0) return e;
    if ((has & CARRIED_FLAGS) == wanted) return 0;
    int raw = static_cast<int>((has & ~CARRIED_FLAGS) | wanted);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &raw) != 0) return errno == ENOTTY ? EOPNOTSUPP : errno;
    if (const int e = read_flags(fd, has); e != 0) return e;
    return (has & CARRIED_FLAGS) == wanted ? 0 : EPERM;
}

// Makes the temporary file `fd` look like the old file: owner and group first (a change of owner clears
// set-id bits and capabilities), then the attributes (a folder's default ACL that the new file took is
// removed when the old file had none), then the mode. Owner, group and mode are set only where they
// differ, so a file system that keeps none of its own (FAT through FUSE answers ENOSYS) has nothing to
// set. 0 only when all of it holds afterwards, else the error (EPERM where a value did not take).
int take_likeness(int fd, uid_t uid, gid_t gid, mode_t mode, const Attributes& attributes) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    if ((now.st_uid != uid || now.st_gid != gid) && ::fchown(fd, uid, gid) != 0) return errno;
    Attributes had;
    if (const int e = read_attributes(fd, had); e != 0) return e;
    for (const auto& [name, value] : had)
        if (!attributes.count(name) && ::fremovexattr(fd, name.c_str()) != 0) return errno;
    for (const auto& [name, value] : attributes) {
        auto it = had.find(name);
        if ((it == had.end() || it->second != value) &&
            ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return errno;
    }
    if (::fstat(fd, &now) != 0) return errno;
    if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return errno;
    if (::fstat(fd, &now) != 0) return errno;
    if (now.st_uid != uid || now.st_gid != gid || (now.st_mode & 07777) != mode) return EPERM;
    Attributes has;
    if (const int e = read_attributes(fd, has); e != 0) return e;
    return has == attributes ? 0 : EPERM;
}

// Whether a failure to give a new file the old file's identity says that a new file cannot have it (a
// folder the user may not write, an owner, attribute or flag the user may not set, a file system that
// keeps none: EOPNOTSUPP, or ENOSYS from FUSE), so that only a write in place keeps the file what it was.
// Anything else (no space, no inode, no descriptor, an I/O error) is a failure of the save.
bool identity_unkeepable(int e) {
    return e == EPERM || e == EACCES || e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == EINVAL ||
           e == EOVERFLOW || e == E2BIG || e == ERANGE;
}

// Six letters for a temporary name.
std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[6];
    if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
        std::uint64_t v =
            static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& r : raw) r = static_cast<unsigned char>(v >> (8 * (&r - raw)));
    }
    std::string out;
    for (unsigned char r : raw) out += letters[r % (sizeof letters - 1)];
    return out;
}

// The hidden name beside `name` that a temporary file has, within a name's length limit.
std::string part_name(const std::string& name) {
    return "." + name.substr(0, std::min<size_t>(name.size(), 200)) + ".part-" + random_suffix();
}

// A file in the folder that becomes the new content. Where the file system has them it is unnamed
// (O_TMPFILE) until it is complete and on the disk, so a program killed meanwhile leaves nothing behind.
struct Temp {
    int fd = -1;
    std::string name;  // empty while unnamed
};

// A temporary file for `name` in the folder, created with `mode` (less the umask, or as the folder's
// default ACL says): 0 or the error. Readable too, as the source of a clone must be.
int make_temp(int dir, const std::string& name, mode_t mode, Temp& temp) {
    temp.fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (temp.fd >= 0) return 0;
    // Kernels and file systems without unnamed files answer one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp.name = part_name(name);
        temp.fd = ::openat(dir, temp.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (temp.fd >= 0) return 0;
        if (errno != EEXIST) break;
    }
    temp.name.clear();
    return errno;
}

// Links the unnamed file `fd` as `name` in the folder, never over anything of that name: 0 or the error
// (EEXIST, or ENOENT for a folder that went).
int link_unnamed(int fd, int dir, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    const int e = errno;
    // Without /proc: by the descriptor itself, where the kernel allows it.
    if (e == ENOENT && ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return e;
}

// Gives an unnamed temporary file its hidden name in the folder, just before it is renamed.
int name_temp(int dir, const std::string& name, Temp& temp) {
    if (!temp.name.empty()) return 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = part_name(name);
        const int e = link_unnamed(temp.fd, dir, candidate);
        if (e == 0) {
            temp.name = std::move(candidate);
            return 0;
        }
        if (e != EEXIST) return e;
    }
    return EEXIST;
}

// Gives the complete temporary file the new file's name, never over a file, link or folder that took
// the name meanwhile: 0, or the error (EEXIST, or ENOENT for a folder that went).
int name_new(int dir, const std::string& name, Temp& temp) {
    if (temp.name.empty()) return link_unnamed(temp.fd, dir, name);
    if (::renameat2(dir, temp.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        temp.name.clear();
        return 0;
    }
    // A file system that cannot refuse to replace on a rename: a second link, which never replaces.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(dir, temp.name.c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(dir, temp.name.c_str(), 0);
        temp.name.clear();
        return 0;
    }
    // Nor links (some FUSE file systems): the name is checked just before a plain rename.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) return errno;
    temp.name.clear();
    return 0;
}

// Closes the temporary file and removes its name, if it still has one.
void discard(int dir, Temp& temp) {
    if (temp.fd >= 0) ::close(temp.fd);
    if (!temp.name.empty()) ::unlinkat(dir, temp.name.c_str(), 0);
    temp = {};
}

// Puts the bytes on the disk. A descriptor of something that keeps no bytes (a FIFO, a device that
// cannot sync) has nothing to sync.
int sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

// The errors that a file system reports only when a descriptor is closed (NFS, a full quota), taken
// while the file stays open to be named: the close of a copy of the descriptor reports them.
int close_errors(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? errno : close_checked(copy);
}

// Fills the temporary file with the new content, its length reserved first where the file system can,
// and puts it on the disk: nothing of it has a name the user sees yet.
Status fill_temp(const Temp& temp, std::uint64_t size, const std::function<Status(int)>& fill) {
    if (size > 0 && ::fallocate(temp.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        return os_error(errno);
    if (Status filled = fill(temp.fd); !filled.ok()) return filled;
    if (const int e = sync_data(temp.fd); e != 0) return os_error(e);
    if (const int e = close_errors(temp.fd); e != 0) return os_error(e);
    return {};
}

// How the file system of a file takes bytes written over its old ones, and so how room for every new
// byte is held before the first old one changes.
enum class Overwrite {
    // Written in place, where a reservation of the new length (fallocate, charged to any quota) holds
    // the room, or else growing the file to its new length first does: ext4, tmpfs, XFS for a file that
    // shares no block, and the FAT, exFAT and NTFS of the kernel or of a FUSE program that owns a block
    // device (ntfs-3g, exfat-fuse).
    InPlace,
    // Every other: copy-on-write, where each overwritten block needs a new one that no look at free
    // space can promise (a quota group is not in it: btrfs, bcachefs, ZFS, XFS blocks shared with a
    // reflinked copy), or a layer whose own type does not tell how the one below writes (overlayfs,
    // FUSE over files, network file systems). Only a clone moves complete new bytes in without new blocks.
    Cloned,
};

// Whether a block of the file is shared with another file (a reflinked copy), or that cannot be told.
bool shares_blocks(int fd) {
    constexpr unsigned EXTENTS = 64;
    alignas(struct fiemap) unsigned char raw[sizeof(struct fiemap) + EXTENTS * sizeof(struct fiemap_extent)];
    auto* map = reinterpret_cast<struct fiemap*>(raw);
    for (std::uint64_t start = 0;;) {
        std::memset(raw, 0, sizeof raw);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = EXTENTS;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return true;
        if (map->fm_mapped_extents == 0) return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED) return true;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) return false;
            start = extent.fe_logical + extent.fe_length;
        }
    }
}

constexpr long EXFAT_MAGIC = 0x2011bab0, NTFS_MAGIC = 0x5346544e, FUSE_MAGIC = 0x65735546;

// How the file `fd` (as `st` found it) is written over. A FUSE file system on a block device (its
// device number is the device's, never an anonymous one) writes that device itself: ntfs-3g and
// exfat-fuse overwrite in place. One over files (sshfs, bindfs) may lie on anything.
Overwrite overwrite_of(int fd, const struct stat& st, const struct statfs& fs) {
    const auto type = static_cast<long>(fs.f_type);
    if (type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == MSDOS_SUPER_MAGIC || type == EXFAT_MAGIC ||
        type == NTFS_MAGIC || (type == FUSE_MAGIC && ::major(st.st_dev) != 0))
        return Overwrite::InPlace;
    if (type == XFS_SUPER_MAGIC && !shares_blocks(fd)) return Overwrite::InPlace;
    return Overwrite::Cloned;
}

// Grows the file `fd` of `old_size` bytes to `size` with zeros and puts that on the disk (a FUSE file
// system that caches writes reports a full disk only then), so that a file system without fallocate has
// given a block to every byte to come before an old one changes. ENOSPC where the file still has fewer
// blocks than bytes: a hole, or bytes kept compressed, would need new ones when written.
int grow_first(int fd, std::uint64_t old_size, std::uint64_t size) {
    static const char zeros[1 << 16] = {};
    for (std::uint64_t at = old_size; at < size;) {
        const ssize_t n =
            ::pwrite(fd, zeros, static_cast<size_t>(std::min<std::uint64_t>(size - at, sizeof zeros)),
                     static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        at += static_cast<std::uint64_t>(n);
    }
    if (const int e = sync_data(fd); e != 0) return e;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    return static_cast<std::uint64_t>(now.st_blocks) * 512 >= static_cast<std::uint64_t>(now.st_size)
               ? 0
               : ENOSPC;
}

// Takes from the file `fd` (as `st` found it) what new bytes do not inherit. Best kept: where the process
// may not change them, its writes clear them as the kernel does.
void drop_privileges(int fd, const struct stat& st) {
    if ((st.st_mode & 07777) != without_privileges(st.st_mode))
        (void)::fchmod(fd, without_privileges(st.st_mode));
    (void)::fremovexattr(fd, CAPABILITIES);
}

// Holds the room for `size` bytes written over the file `fd` of `old_size` bytes that is written in
// place: its new length reserved, else grown to first. 0, or the error.
int hold_in_place(int fd, std::uint64_t old_size, std::uint64_t size) {
    if (size == 0) return 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return grow_first(fd, old_size, size);
}

// Errors of a clone that say the file system makes none (or none between these two files).
bool no_clone(int e) {
    return e == EOPNOTSUPP || e == ENOTSUP || e == ENOTTY || e == EXDEV || e == EINVAL || e == ENOSYS;
}

// Moves the complete new bytes of the temporary file `from` over the first bytes of the file `to` (of
// `old_size` bytes, whose blocks are `block` bytes) by sharing their blocks, which needs no new one: 0,
// ENOSPC where the file system makes no clone, or the error. A clone takes whole blocks, and a part of
// the last one only where the source ends there and the range reaches the end of the file it goes to;
// so over a longer file the source is first padded with zeros to the end of its last block (a block it
// already has) and the file is cut to its new length afterwards. One call, which either fails before
// anything changed or clones.
int clone_over(int to, int from, std::uint64_t old_size, std::uint64_t size, std::uint64_t block) {
    if (size == 0) return 0;
    std::uint64_t length = size;
    if (size < old_size && size % block != 0) {
        length = (size / block + 1) * block;
        if (::ftruncate(from, static_cast<off_t>(length)) != 0) return errno;
    }
    struct file_clone_range range {};
    range.src_fd = from;
    range.src_length = length;
    if (::ioctl(to, FICLONERANGE, &range) == 0) return 0;
    return no_clone(errno) ? ENOSPC : errno;
}

// The new bytes of a file that is written over on a copy-on-write file system, or one that cannot be
// told: written whole into a temporary file in the file's folder `dir` first (a full quota or disk fails
// there, with the old file untouched, and the temporary file gives back its blocks when it goes), then
// cloned over the old bytes. Refused with ENOSPC where no temporary file can be made there or no clone.
int clone_in(int fd, const struct stat& st, int dir, const std::string& name, std::uint64_t size,
             const std::function<Status(int)>& fill, Status& filled) {
    Temp temp;
    int e = make_temp(dir, name, 0600, temp);
    // A folder the user may not write holds no room for the new bytes.
    if (e == EACCES || e == EPERM || e == EROFS) return ENOSPC;
    if (e != 0) return e;
    // The same inode flags: a file kept without copy-on-write shares blocks only with another such.
    unsigned flags = 0;
    if (read_flags(fd, flags) == 0) (void)carry_flags(temp.fd, flags & CARRIED_FLAGS);
    filled = fill_temp(temp, size, fill);
    if (filled.ok()) {
        drop_privileges(fd, st);
        const auto block = static_cast<std::uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
        e = clone_over(fd, temp.fd, static_cast<std::uint64_t>(st.st_size), size, block);
    }
    discard(dir, temp);
    return e;
}

// Gives back what a failed write in place took beyond the file `old` was: the blocks reserved past its
// end and new bytes after its old length. A file that holds no more than it did is left alone, and one
// already cut shorter keeps its length.
void give_back(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size >= old.st_size &&
        (now.st_size > old.st_size || now.st_blocks > old.st_blocks))
        (void)::ftruncate(fd, old.st_size);
}

// Writes the file itself (in the folder `dir` under `name`), as a plain write would, and syncs it. A
// regular file first gets the room for every new byte held by its file system (a quota or a disk too
// small for them, or another program that fills the disk meanwhile, fails the save while the old bytes
// are all there) and loses the privileges new bytes do not inherit; it is cut to its new length only
// once the new bytes are over the old ones, and back to its old length when the save fails.
Status write_in_place(int fd, int dir, const std::string& name, std::uint64_t size,
                      const std::function<Status(int)>& fill) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed_with(errno, fd);
    const bool regular = S_ISREG(st.st_mode);
    Status filled;
    bool written = false;
    if (regular) {
        struct statfs fs {};
        int e = ::fstatfs(fd, &fs) == 0 ? 0 : errno;
        const Overwrite how = e == 0 ? overwrite_of(fd, st, fs) : Overwrite::Cloned;
        // FUSE makes no clones: refused before any byte is written.
        if (e == 0 && how == Overwrite::Cloned && static_cast<long>(fs.f_type) == FUSE_MAGIC) e = ENOSPC;
        if (e == 0 && how == Overwrite::InPlace) {
            e = hold_in_place(fd, static_cast<std::uint64_t>(st.st_size), size);
            if (e == 0) drop_privileges(fd, st);
        }
        if (e == 0 && how == Overwrite::Cloned) {
            e = clone_in(fd, st, dir, name, size, fill, filled);
            written = true;
        }
        if (e != 0 && filled.ok()) filled = os_error(e);
    }
    if (filled.ok() && !written) filled = fill(fd);
    if (filled.ok() && regular && ::ftruncate(fd, static_cast<off_t>(size)) != 0) filled = os_error(errno);
    if (filled.ok()) {
        if (const int e = sync_data(fd); e != 0) filled = os_error(e);
    }
    if (!filled.ok() && regular) give_back(fd, st);
    const int closed = close_checked(fd);
    if (filled.ok() && closed != 0) return os_error(closed);
    return filled;
}

// The folder that holds the file `fd` reached through symbolic links, opened as a path, or -1 where that
// cannot be told.
int folder_of(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] != '/') return -1;
    target.resize(static_cast<size_t>(n));
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    int folder;
    do {
        folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    return folder;
}

// A new file: filled and synced unnamed (or under a hidden name where the file system has no unnamed
// files), so it takes its folder's group, default ACL and inherited flags, with mode 0666 less the
// umask, and then named without replacing anything; a failure leaves nothing.
Status save_new(int dir, const std::string& name, std::uint64_t size,
                const std::function<Status(int)>& fill) {
    Temp temp;
    if (const int e = make_temp(dir, name, 0666, temp); e != 0) return os_error(e);
    Status saved = fill_temp(temp, size, fill);
    if (saved.ok()) {
        if (const int e = name_new(dir, name, temp); e != 0) saved = os_error(e);
    }
    discard(dir, temp);
    return saved;
}

Status save_over(int dir, const std::string& name, int fd, std::uint64_t size,
                 const std::function<Status(int)>& fill) {
    struct stat old {};
    if (::fstat(fd, &old) != 0) return failed_with(errno, fd);
    // Renamed into place only where the result is the same file to everyone who had it: a second
    // hard link would keep the old bytes, and something else than a regular file is no file to replace.
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1) return write_in_place(fd, dir, name, size, fill);
    Attributes attributes;
    unsigned flags = 0;
    Temp temp;
    int e = read_attributes(fd, attributes);
    attributes.erase(CAPABILITIES);
    if (e == 0) e = read_flags(fd, flags);
    if (e == 0) e = make_temp(dir, name, 0600, temp);
    if (e == 0) {
        e = carry_flags(temp.fd, flags & CARRIED_FLAGS);
        if (e == 0)
            e = take_likeness(temp.fd, old.st_uid, old.st_gid, without_privileges(old.st_mode), attributes);
        if (e != 0) discard(dir, temp);
    }
    if (e != 0) {
        if (identity_unkeepable(e)) return write_in_place(fd, dir, name, size, fill);
        return failed_with(e, fd);
    }
    ::close(fd);
    // The old file stays whole until the new one is complete and on the disk; on any failure the
    // temporary file goes. A kill between the two steps below leaves the hidden name: nothing else
    // happens between them.
    Status saved = fill_temp(temp, size, fill);
    if (saved.ok() && (e = name_temp(dir, name, temp)) != 0) saved = os_error(e);
    if (saved.ok()) {
        if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) == 0)
            temp.name.clear();
        else
            saved = os_error(errno);
    }
    discard(dir, temp);
    return saved;
}

// As many links as the kernel follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

Status save_in(int dir, const std::string& name, bool through_link, int links, std::uint64_t size,
               const std::function<Status(int)>& fill);

// The save at a symbolic link `name` in the folder: the file it names is written through, as a plain
// write would; where it names nothing, the new file is made where it points, as any new file.
Status save_through_link(int dir, const std::string& name, int links, std::uint64_t size,
                         const std::function<Status(int)>& fill) {
    const int fd = open_nonblocking(dir, name.c_str(), O_WRONLY);
    if (fd >= 0) {
        // The temporary file of a clone goes beside the file the links lead to, on its file system.
        const int folder = folder_of(fd);
        Status saved = write_in_place(fd, folder >= 0 ? folder : dir, name, size, fill);
        if (folder >= 0) ::close(folder);
        return saved;
    }
    if (errno != ENOENT) return os_error(errno);
    if (links >= MAX_LINKS) return os_error(ELOOP);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        // No longer a link: whatever took the name is saved as it now is.
        if (n < 0 && errno == EINVAL) return save_in(dir, name, true, links + 1, size, fill);
        if (n < 0) return os_error(errno);
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    // Relative to the folder the link is in, as the kernel reads it.
    const std::filesystem::path to(target);
    const std::string leaf = to.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") return os_error(EISDIR);
    const std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : ".";
    int folder;
    do {
        folder = ::openat(dir, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    if (folder < 0) return os_error(errno);
    Status saved = save_in(folder, leaf, true, links + 1, size, fill);
    ::close(folder);
    return saved;
}

// The save of `name` in the folder `dir`; `through_link` when a symbolic link led here, so an existing
// file is written through as a plain write would.
Status save_in(int dir, const std::string& name, bool through_link, int links, std::uint64_t size,
               const std::function<Status(int)>& fill) {
    // Opening the existing file for writing is what checks that the user may write it.
    const int fd = open_nonblocking(dir, name.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd >= 0)
        return through_link ? write_in_place(fd, dir, name, size, fill)
                            : save_over(dir, name, fd, size, fill);
    if (errno == ELOOP) return save_through_link(dir, name, links, size, fill);
    if (errno != ENOENT) return os_error(errno);
    return save_new(dir, name, size, fill);
}

}  // namespace

Status save_file(const std::filesystem::path& path, std::uint64_t size,
                 const std::function<Status(int fd)>& fill) {
    // Everything happens in the folder opened once, so that a folder renamed meanwhile still gets its
    // file and loses its temporary one.
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return os_error(EISDIR);
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    int dir;
    do {
        dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (dir < 0 && errno == EINTR);
    if (dir < 0) return os_error(errno);
    Status saved = save_in(dir, name, false, 0, size, fill);
    ::close(dir);
    return saved;
}

Status save_file(const std::filesystem::path& path, std::string_view bytes) {
    return save_file(path, bytes.size(), [bytes](int fd) mutable -> Status {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_error(errno);
            }
            if (n == 0) return os_error(EIO);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    });
}

}  // namespace shell
