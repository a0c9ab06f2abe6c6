// Small file-system helpers whose failures carry the operating system's error text
// ("Permission denied (os error 13)").
#pragma once

#include <filesystem>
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

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace shell
