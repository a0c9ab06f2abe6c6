// What makes a file the file it is, beyond its bytes: extended attributes (ACLs among them), the inode
// flags its owner may set, owner, group and mode, and the privileges that only its own bytes may keep.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace shell::saving {

using Attributes = std::map<std::string, std::string>;

// The file's extended attributes into `out`, none on a file system without them: 0 or the error.
int read_attributes(int fd, Attributes& out);

// The attribute that holds a file's capabilities, which new bytes never inherit.
inline constexpr const char* CAPABILITIES = "security.capability";

// The inode flags (chattr) that go with a file's content: no dump, no access times, no copy-on-write,
// synchronous writes, compression or none.
extern const unsigned CARRIED_FLAGS;

// The file's inode flags, none on a file system without them: 0 or the error.
int read_flags(int fd, unsigned& flags);

// Gives the empty file `fd` exactly the carried flags `wanted`: 0, or the error (EPERM where a flag did
// not take).
int carry_flags(int fd, unsigned wanted);

// Makes the file `fd` look like the old file: owner, group, attributes and mode, set only where they
// differ. 0 only when all of it holds afterwards, else the error (EPERM where a value did not take).
int take_likeness(int fd, uid_t uid, gid_t gid, mode_t mode, const Attributes& attributes);

// Whether a failure to give a new file the old file's identity says that a new file cannot have it (a
// folder the user may not write, an owner, attribute or flag the user may not set, a file system that
// keeps none), so that only the file itself can stay what it was. Anything else (no space, no inode, no
// descriptor, an I/O error) is a failure of the save.
bool identity_unkeepable(int e);

// `mode` without the set-user-ID bit, and without a set-group-ID bit where the group may run the file.
mode_t without_privileges(mode_t mode);

// What a privileged file keeps only while its bytes are the ones it was given: its set-id bits and its
// capabilities, as they were before a write in place.
struct Privileges {
    mode_t mode = 0;
    bool has_capabilities = false;
    std::string capabilities;
};

Privileges read_privileges(int fd, const struct stat& st);

// Takes from the file what new bytes do not inherit. Best kept: where the process may not change them,
// its writes clear them as the kernel does.
void drop_privileges(int fd, const Privileges& had);

// Puts back what a write in place that failed before any old byte changed took, or what the kernel took
// when the room was reserved. Best kept, as the process may not set them.
void restore_privileges(int fd, const Privileges& had);

}  // namespace shell::saving
