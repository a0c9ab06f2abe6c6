// Per-user directories of an application, derived from its identifier the XDG way. The environment is
// read at every call, so a changed HOME or XDG variable takes effect at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell::paths {

// $HOME when set and non-empty, else the home directory of the password database entry of the real user.
// Error "unknown path" when neither gives one.
Result<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; joined with the identifier.
Result<std::filesystem::path> config_dir(std::string_view identifier);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; joined with the identifier.
Result<std::filesystem::path> data_dir(std::string_view identifier);

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; joined with the identifier.
Result<std::filesystem::path> cache_dir(std::string_view identifier);

// Files that live only as long as the process that made them: $XDG_RUNTIME_DIR when it is an absolute
// path (private to the user, emptied at logout), else the cache folder; joined with the identifier.
Result<std::filesystem::path> runtime_dir(std::string_view identifier);

// The "logs" folder of the data directory.
Result<std::filesystem::path> log_dir(std::string_view identifier);

}  // namespace shell::paths
