// Handing a link or a folder to the desktop's opener.
#pragma once

#include <string>

#include "shell/base/result.hpp"

namespace vintrel {

// Starts `xdg-open` (found on PATH) with exactly this one argument and no shell, inheriting the
// environment, working directory and standard streams. Never waits for it: the child is reaped in the
// background so no zombie stays behind, and its exit status is not looked at. Fails with the OS error's
// text when it cannot be started.
shell::Status start_opener(const std::string& argument);

}  // namespace vintrel
