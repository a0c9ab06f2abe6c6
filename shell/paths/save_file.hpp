// Writing a file the user chose to save, at any size, so that an existing file stays the file it was.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell {

// Gives the file at `path` new content: `fill` writes all of it into the descriptor it is handed, which
// is open for writing on an empty file. Errors are the operating system's texts.
// - An existing file must be writable by the user ("Permission denied (os error 13)" otherwise). Where
//   it can be done safely the content goes to a temporary file in the same folder that is given the old
//   file's owner, group, mode and extended attributes (ACLs among them) and then renamed over it, so a
//   failure leaves the old file whole and removes the temporary one. A file with more than one hard
//   link, one that is not a regular file, one reached through a symbolic link, or one whose owner,
//   group, mode or attributes the new file cannot take (a folder the user may not write, another
//   user's file) is truncated and written in place, as a plain write would.
// - A new file is created at the path, so it takes its folder's group and default ACL, with mode 0666
//   less the umask; when the save then fails, the file is removed.
Status save_file(const std::filesystem::path& path, const std::function<Status(int fd)>& fill);

// The same with the bytes in memory.
Status save_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace shell
