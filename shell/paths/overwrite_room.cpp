#include "shell/paths/overwrite_room.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/paths/temp_file.hpp"

namespace shell::saving {
namespace {

constexpr long EXFAT_MAGIC = 0x2011bab0, NTFS_MAGIC = 0x5346544e, NTFS3_MAGIC = 0x7366746e;

// The file system types whose overwritten blocks stay in place, so that room held once stays held.
bool keeps_in_place(long type) {
    return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == F2FS_SUPER_MAGIC ||
           type == MSDOS_SUPER_MAGIC || type == EXFAT_MAGIC || type == NTFS_MAGIC || type == NTFS3_MAGIC;
}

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

// The upper layer of the overlayfs mount `id` as its options name it ("upperdir="), "" where there is
// none or it cannot be read. The kernel writes a space, tab, newline, backslash or comma in it as an
// octal escape.
std::string upper_layer(std::uint64_t id) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::uint64_t mount = 0;
        if (!(fields >> mount) || mount != id) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) return "";
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        for (size_t at = 0; at < options.size();) {
            size_t end = options.find(',', at);
            if (end == std::string::npos) end = options.size();
            const std::string option = options.substr(at, end - at);
            at = end + 1;
            if (option.rfind("upperdir=", 0) != 0) continue;
            std::string path;
            for (size_t i = 9; i < option.size(); ++i) {
                if (option[i] == '\\' && i + 3 < option.size()) {
                    int code = 0;
                    for (size_t k = i + 1; k <= i + 3; ++k) code = code * 8 + (option[k] - '0');
                    path += static_cast<char>(code);
                    i += 3;
                } else {
                    path += option[i];
                }
            }
            return path;
        }
        return "";
    }
    return "";
}

}  // namespace

std::uint64_t mount_id(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return 0;
    return sx.stx_mnt_id;
}

// A FUSE file system on a block device (its device number is the device's, never an anonymous one)
// writes that device itself: ntfs-3g and exfat-fuse overwrite in place. One over files (sshfs, bindfs,
// a program given an image file) may lie on anything.
Keeping keeping_of(int fd, const struct stat& st) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return Keeping::Elsewhere;
    const auto type = static_cast<long>(fs.f_type);
    if (keeps_in_place(type) || (type == FUSE_SUPER_MAGIC && ::major(st.st_dev) != 0))
        return Keeping::InPlace;
    if (type == XFS_SUPER_MAGIC && !shares_blocks(fd)) return Keeping::InPlace;
    // overlayfs writes a file's bytes, and reserves its room, in the upper layer (copied up there when it
    // is opened for writing): where that layer keeps blocks in place, so does the file.
    if (type == OVERLAYFS_SUPER_MAGIC) {
        const std::string upper = upper_layer(mount_id(fd));
        struct statfs below {};
        if (!upper.empty() && upper[0] == '/' && ::statfs(upper.c_str(), &below) == 0 &&
            keeps_in_place(static_cast<long>(below.f_type)))
            return Keeping::InPlace;
    }
    return Keeping::Elsewhere;
}

// A new XFS file shares no block yet.
bool reserve_new_files(int dir) {
    struct statfs fs {};
    if (::fstatfs(dir, &fs) != 0) return false;
    const auto type = static_cast<long>(fs.f_type);
    return keeps_in_place(type) || type == XFS_SUPER_MAGIC;
}

int hold_in_place(int fd, std::uint64_t old_size, std::uint64_t size) {
    if (size == 0) return 0;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return grow_first(fd, old_size, size);
}

bool no_clone(int e) { return e == EOPNOTSUPP || e == ENOTTY || e == EXDEV || e == ENOSYS; }

// The probe's target is a second empty file beside `from`: it asks what the real clone will ask, between
// two files of the same folder, without opening the saved file for writing (which on overlayfs copies
// it up to the upper layer, for good).
bool clones_in(int dir, int from) {
    Temp probe;
    if (make_temp(dir, "clone-probe", 0600, probe) != 0) return false;
    struct file_clone_range range {};
    range.src_fd = from;
    const bool cloned = ::ioctl(probe.fd, FICLONERANGE, &range) == 0;
    discard(dir, probe);
    return cloned;
}

// A clone takes whole blocks, and a part of the last one only where the source ends there and the range
// reaches the end of the file it goes to; so over a longer file the source is first padded with zeros
// to the end of its last block (a block it already has) and the file is cut to its new length
// afterwards. One call, which either fails before anything changed or clones.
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
    return ::ioctl(to, FICLONERANGE, &range) == 0 ? 0 : errno;
}

void give_back(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size >= old.st_size &&
        (now.st_size > old.st_size || now.st_blocks > old.st_blocks))
        (void)::ftruncate(fd, old.st_size);
}

}  // namespace shell::saving
