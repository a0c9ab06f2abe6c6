// Small file-system helpers whose failures carry the operating system's error text
// ("Permission denied (os error 13)").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell {

// Replaces the file's whole content so that a reader sees either the old bytes or the new ones, never a
// mix or a truncated file: the bytes go to a fresh temporary file in the same folder, which is synced and
// then renamed over the target; on any failure the temporary file is removed and the target is untouched.
// A new file gets mode 0666 less the umask; an existing file keeps its permission bits. When the target
// is a symbolic link, the file it points to is replaced and the link stays.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder and any missing parents (mode 0777 less the umask); an existing folder is no error.
Status create_dir_all(const std::filesystem::path& path);

// Makes what was written to the open file, or the names in the folder, survive a crash or power loss.
Status sync_fd(int fd);
Status sync_folder(const std::filesystem::path& folder);

// Reads the whole of a regular file of at most max_bytes. It is opened without waiting, so that a FIFO or a
// device in its place holds nobody, and read only when it is a regular file, never past max_bytes, so that
// a device of endless bytes or a huge file takes no memory. A symbolic link is followed. Errors: the
// operating system's text, "not a regular file" or "larger than N bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_file for a file the program writes only once it has something to keep: nothing at the path (no
// such file or folder, a link to nothing) is no error but nullopt.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

}  // namespace shell
