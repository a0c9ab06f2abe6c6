#include "shell/paths/save_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/base/os_error.hpp"
#include "shell/paths/file_identity.hpp"
#include "shell/paths/link_landing.hpp"
#include "shell/paths/open_nonblocking.hpp"
#include "shell/paths/overwrite_plan.hpp"
#include "shell/paths/overwrite_room.hpp"
#include "shell/paths/temp_file.hpp"

// GIO's g_file_replace makes the same choice for local files (a renamed temporary file where the old
// file's owner, group and mode can be kept, else a write in place), but it carries no extended
// attributes over, so a file's ACL or labels would be lost, it leaves a half-written new file behind
// when a save fails, and it falls back to a write in place on any failure to make its temporary file,
// a full disk among them. Hence this small function of our own.

namespace shell {
namespace {

using namespace saving;

Status failed_with(int errnum, int fd) {
    ::close(fd);
    return os_error(errnum);
}

// The file `fd` opened again for writing, or -1 with errno. Opening an overlayfs file for writing copies
// it up to the upper layer for good, so there the file is first opened for reading only, and for writing
// once the save will go ahead.
int for_writing(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return open_nonblocking(AT_FDCWD, self.c_str(), O_WRONLY);
}

// Writes something else than a regular file (a device, a FIFO) as a plain write would, and syncs it.
Status write_through(int fd, const std::function<Status(int)>& fill) {
    Status filled = fill(fd);
    if (filled.ok()) {
        if (const int e = sync_data(fd); e != 0) filled = os_error(e);
    }
    const int closed = close_checked(fd);
    if (filled.ok() && closed != 0) return os_error(closed);
    return filled;
}

// Writes the regular file itself (in the folder `dir` under `name`; `fd` open for writing where
// `writable`, else for reading), as decided before any byte is: its room held in place, or the new bytes
// cloned in whole from a temporary file, or the save refused with the reason. The privileges new bytes
// do not inherit go only once the room is held, and come back where it is not; the file is cut to its
// new length only once the new bytes are over the old ones, and back to its old length when the save
// fails.
Status write_in_place(int fd, bool writable, int dir, const std::string& name, InPlaceBecause why,
                      std::uint64_t size, const std::function<Status(int)>& fill,
                      const std::filesystem::path& spare) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed_with(errno, fd);
    OverwritePlan plan;
    plan_overwrite(fd, st, dir, name, why, spare, plan);
    if (plan.how == OverwritePlan::How::Fail) return failed_with(plan.error, fd);
    if (plan.how == OverwritePlan::How::Refuse) {
        ::close(fd);
        return err(plan.refusal);
    }
    if (!writable) {
        const int w = for_writing(fd);
        if (w < 0) return failed_with(errno, fd);
        ::close(fd);
        fd = w;
    }
    const Privileges had = read_privileges(fd, st);
    Status saved;
    if (plan.how == OverwritePlan::How::Reserve) {
        if (const int e = hold_in_place(fd, static_cast<std::uint64_t>(st.st_size), size); e != 0) {
            // The kernel takes capabilities from a file whose blocks change, a reservation among them.
            give_back(fd, st);
            restore_privileges(fd, had);
            return failed_with(e, fd);
        }
        drop_privileges(fd, had);
        saved = fill(fd);
    } else {
        // A full quota or disk fails while the temporary file is filled, with the old file untouched; the
        // temporary file gives back its blocks when it goes.
        saved = fill_temp(plan.temp, size, fill, false);
        if (saved.ok()) {
            drop_privileges(fd, had);
            const auto block = static_cast<std::uint64_t>(st.st_blksize > 0 ? st.st_blksize : 4096);
            if (const int e =
                    clone_over(fd, plan.temp.fd, static_cast<std::uint64_t>(st.st_size), size, block);
                e != 0) {
                restore_privileges(fd, had);
                saved = no_clone(e) ? Status(err(refusal_text(why))) : Status(os_error(e));
            }
        }
    }
    if (saved.ok() && ::ftruncate(fd, static_cast<off_t>(size)) != 0) saved = os_error(errno);
    if (saved.ok()) {
        if (const int e = sync_data(fd); e != 0) saved = os_error(e);
    }
    if (!saved.ok()) give_back(fd, st);
    const int closed = close_checked(fd);
    if (saved.ok() && closed != 0) return os_error(closed);
    return saved;
}

// A new file: filled and synced unnamed (or under a hidden name where the file system has no unnamed
// files), so it takes its folder's group, default ACL and inherited flags, with mode 0666 less the
// umask, and then named without replacing anything; a failure leaves nothing.
Status save_new(int dir, const std::string& name, std::uint64_t size,
                const std::function<Status(int)>& fill) {
    Temp temp;
    if (const int e = make_temp(dir, name, 0666, temp); e != 0) return os_error(e);
    Status saved = fill_temp(temp, size, fill, reserve_new_files(dir));
    if (saved.ok()) {
        if (const int e = name_new(dir, name, temp); e != 0) saved = os_error(e);
    }
    discard(dir, temp);
    return saved;
}

// An existing regular file `fd` (open for writing where `writable`): a new file that takes its
// likeness, renamed over it, where that keeps it the same file to everyone who has it; else written in
// place.
Status save_over(int dir, const std::string& name, int fd, bool writable, std::uint64_t size,
                 const std::function<Status(int)>& fill, const std::filesystem::path& spare) {
    struct stat old {};
    if (::fstat(fd, &old) != 0) return failed_with(errno, fd);
    if (!S_ISREG(old.st_mode)) {
        if (writable) return write_through(fd, fill);
        const int w = for_writing(fd);
        ::close(fd);
        return w < 0 ? os_error(errno) : write_through(w, fill);
    }
    // A second hard link would keep the old bytes.
    if (old.st_nlink != 1)
        return write_in_place(fd, writable, dir, name, InPlaceBecause::OtherNames, size, fill, spare);
    Attributes attributes;
    unsigned flags = 0;
    Temp temp;
    int e = read_attributes(fd, attributes);
    attributes.erase(CAPABILITIES);
    if (e == 0) e = read_flags(fd, flags);
    if (e == 0) e = make_temp(dir, name, 0600, temp);
    const InPlaceBecause why = e == 0 ? InPlaceBecause::IdentityLocked : InPlaceBecause::FolderLocked;
    if (e == 0) {
        e = carry_flags(temp.fd, flags & CARRIED_FLAGS);
        if (e == 0)
            e = take_likeness(temp.fd, old.st_uid, old.st_gid, without_privileges(old.st_mode), attributes);
        if (e != 0) discard(dir, temp);
    }
    if (e != 0) {
        if (identity_unkeepable(e)) return write_in_place(fd, writable, dir, name, why, size, fill, spare);
        return failed_with(e, fd);
    }
    ::close(fd);
    // The old file stays whole until the new one is complete and on the disk; on any failure the
    // temporary file goes. A kill between the two steps below leaves the hidden name: nothing else
    // happens between them.
    Status saved = fill_temp(temp, size, fill, reserve_new_files(dir));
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

// Whether the folder lies on overlayfs, where a file opened for writing is copied up for good.
bool on_overlay(int dir) {
    struct statfs fs {};
    return ::fstatfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == OVERLAYFS_SUPER_MAGIC;
}

// The save of `name` in the folder `dir`, where the name itself is no symbolic link.
Status save_at(int dir, const std::string& name, std::uint64_t size, const std::function<Status(int)>& fill,
               const std::filesystem::path& spare) {
    if (on_overlay(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            // Whether the user may write it is asked without opening it so.
            if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
                return os_error(errno);
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return save_over(dir, name, fd, false, size, fill, spare);
            if (errno != ENOENT && errno != ELOOP) return os_error(errno);
        }
    }
    // Opening the existing file for writing is what checks that the user may write it.
    const int fd = open_nonblocking(dir, name.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd >= 0) return save_over(dir, name, fd, true, size, fill, spare);
    if (errno != ENOENT) return os_error(errno);
    return save_new(dir, name, size, fill);
}

// The save of `name` in the folder `dir`: at a symbolic link, in the folder of the file the links lead
// to, as an ordinary save there (the links stay as they are), or where they point when that is nothing.
Status save_in(int dir, const std::string& name, std::uint64_t size, const std::function<Status(int)>& fill,
               const std::filesystem::path& spare) {
    // A link that appears between the look and the open is looked at again, a few times.
    for (int attempt = 0;; ++attempt) {
        auto landing = link_landing(dir, name);
        if (!landing.ok()) return err(landing.error());
        Status saved = save_at(landing->folder, landing->name, size, fill, spare);
        ::close(landing->folder);
        if (saved.ok() || saved.error() != os_error(ELOOP).message || attempt == 3) return saved;
    }
}

}  // namespace

Status save_file(const std::filesystem::path& path, std::uint64_t size,
                 const std::function<Status(int fd)>& fill, const std::filesystem::path& spare_folder) {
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
    Status saved = save_in(dir, name, size, fill, spare_folder);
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
