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
//   same folder that is given the old file's owner, group, mode and extended attributes (ACLs among
//   them), synced and then renamed over it; a failure leaves the old file whole and removes the
//   temporary one. Only where a new file cannot keep the file's identity is it written in place, as a
//   plain write would: a file with more than one hard link, one that is not a regular file, one reached
//   through a symbolic link, or one whose owner, group, mode or attributes the new file cannot take (a
//   folder the user may not write, another user's file). Any other failure to make the temporary file
//   (no space or inode left, no descriptor, an I/O error) fails the save and leaves the old file as it
//   was. A write in place reserves the new length first and writes over the old bytes before cutting
//   the file to its new length, so that a disk too small for the new bytes fails the save before any
//   old byte is lost.
// - A new file is created at the path (or where a dangling symbolic link points), so it takes its
//   folder's group and default ACL, with mode 0666 less the umask; when the save then fails, the file is
//   removed.
Status save_file(const std::filesystem::path& path, std::uint64_t size,
                 const std::function<Status(int fd)>& fill);

// The same with the bytes in memory.
Status save_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shell
