// Writing a file the user chose to save, at any size, so that an existing file stays the file it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell {

// Gives the file at `path` new content of `size` bytes: `fill` writes all of them into the descriptor
// it is handed, from its current offset (0) on. Errors are the operating system's texts. The save is
// only answered once the bytes are on the disk: a failed sync is the save's failure.
// - An existing file must be writable by the user ("Permission denied (os error 13)" otherwise); opening
//   it never blocks (a FIFO without a reader fails at once). The content goes to a temporary file in the
//   same folder that is given the old file's owner, group, mode, extended attributes (ACLs among them)
//   and user-settable inode flags (no dump, no access times, no copy-on-write, ...), synced and then
//   renamed over it (owner, group and mode set only where they differ: a file system that keeps none answers
//   ENOSYS); a failure leaves the old file whole and removes the temporary one. At a symbolic link the
//   same happens in the folder of the file the links lead to, and the links stay as they are. Only where
//   a new file cannot keep the file's identity is it written in place, as a plain write would: a file
//   with more than one hard link, one that is not a regular file, or one whose owner, group, mode,
//   attributes or flags the new file cannot take (a folder the user may not write, another user's file).
//   Any other failure to make the temporary file (no space or inode left, no descriptor, an I/O error)
//   fails the save and leaves the old file as it was. A write in place changes no old byte before the
//   file system itself holds room for every new one, whatever a quota says or another program writes
//   meanwhile, and how that is done is decided before any byte is written: where the file system keeps
//   overwritten blocks in place, the new length is reserved (fallocate) or, without that, the file is
//   grown to it first; elsewhere (copy-on-write, or a layer whose type does not tell: overlayfs, FUSE,
//   network file systems) the new bytes are written whole into a temporary file and then cloned over the
//   old ones, which takes no new block; that file lies in the file's folder, or in `spare_folder` where
//   the folder cannot be written and `spare_folder` is on the same mount. Where neither can be done the
//   save is refused before any byte is written, with a text of its own that says why and to save under
//   another name; the old file keeps its bytes, mode, owner and capabilities. Only then is the file cut
//   to its new length; a failed write in place cuts it back to its old length and drops the temporary
//   file, which gives back what it took. On overlayfs a file is opened for writing only once the save
//   goes ahead, as that copies it up to the upper layer.
//   Either way the set-user-ID bit, a set-group-ID bit with group execution and file capabilities are
//   not kept: new bytes never inherit privileges.
// - A new file is filled without a name in the folder (a hidden ".NAME.part-XXXXXX" where the file system
//   has no unnamed files), so it takes its folder's group, default ACL and inherited flags, with mode 0666
//   less the umask; it is synced and only then given its name, never over anything that took the name
//   meanwhile ("File exists (os error 17)"; a folder removed meanwhile gives "No such file or directory
//   (os error 2)"). A failure leaves nothing. At a symbolic link to nothing the new file is made where the
//   link points. Where blocks stay in place a temporary or new file's length is reserved before it is
//   filled; on copy-on-write file systems it is written as a plain write would, so it is stored (and
//   charged to a quota) compressed where the file system compresses.
Status save_file(const std::filesystem::path& path, std::uint64_t size,
                 const std::function<Status(int fd)>& fill, const std::filesystem::path& spare_folder = {});

// The same with the bytes in memory.
Status save_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shell
