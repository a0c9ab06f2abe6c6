#include "shell/paths/file_identity.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace shell::saving {
namespace {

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

}  // namespace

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

const unsigned CARRIED_FLAGS =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

int read_flags(int fd, unsigned& flags) {
    int raw = 0;  // the kernel reads and writes an int, whatever the ioctl's declared type
    flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &raw) == 0) {
        flags = static_cast<unsigned>(raw);
        return 0;
    }
    return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS ? 0 : errno;
}

// No copy-on-write takes only before the first byte, so this is for an empty file.
int carry_flags(int fd, unsigned wanted) {
    unsigned has = 0;
    if (const int e = read_flags(fd, has); e != 0) return e;
    if ((has & CARRIED_FLAGS) == wanted) return 0;
    int raw = static_cast<int>((has & ~CARRIED_FLAGS) | wanted);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &raw) != 0) return errno == ENOTTY ? EOPNOTSUPP : errno;
    if (const int e = read_flags(fd, has); e != 0) return e;
    return (has & CARRIED_FLAGS) == wanted ? 0 : EPERM;
}

// Owner and group first (a change of owner clears set-id bits and capabilities), then the attributes (a
// folder's default ACL that the new file took is removed when the old file had none), then the mode.
// Owner, group and mode are set only where they differ, so a file system that keeps none of its own (FAT
// through FUSE answers ENOSYS) has nothing to set.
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

bool identity_unkeepable(int e) {
    return e == EPERM || e == EACCES || e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == EINVAL ||
           e == EOVERFLOW || e == E2BIG || e == ERANGE;
}

// The kernel clears the set-user-ID bit, the set-group-ID bit of a file its group may run, and the
// file's capabilities when a process without privileges writes it. Bytes from a page never inherit
// them, whoever saves.
mode_t without_privileges(mode_t mode) {
    mode &= 07777 & ~S_ISUID;
    return (mode & S_IXGRP) ? mode & ~S_ISGID : mode;
}

Privileges read_privileges(int fd, const struct stat& st) {
    Privileges had;
    had.mode = st.st_mode & 07777;
    std::string value(64, '\0');
    const ssize_t n = ::fgetxattr(fd, CAPABILITIES, value.data(), value.size());
    if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        had.has_capabilities = true;
        had.capabilities = std::move(value);
    }
    return had;
}

void drop_privileges(int fd, const Privileges& had) {
    if (had.mode != without_privileges(had.mode)) (void)::fchmod(fd, without_privileges(had.mode));
    if (had.has_capabilities) (void)::fremovexattr(fd, CAPABILITIES);
}

// Capabilities before the mode: setting them clears no bit, but a change of mode made first would be
// lost on a file system that clears set-id bits with the attribute.
void restore_privileges(int fd, const Privileges& had) {
    if (had.has_capabilities) {
        std::string now(64, '\0');
        const ssize_t n = ::fgetxattr(fd, CAPABILITIES, now.data(), now.size());
        if (n < 0 || now.substr(0, static_cast<size_t>(n)) != had.capabilities)
            (void)::fsetxattr(fd, CAPABILITIES, had.capabilities.data(), had.capabilities.size(), 0);
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != had.mode) (void)::fchmod(fd, had.mode);
}

}  // namespace shell::saving
