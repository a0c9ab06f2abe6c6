// Operating-system failures cross to the user as the system's description of the error, a blank, and
// "(os error N)", for example "Permission denied (os error 13)".
#pragma once

#include <cerrno>
#include <string>

#include "shell/base/result.hpp"

namespace shell {

std::string os_error_text(int errnum);

// The text for the current errno.
inline std::string last_os_error_text() { return os_error_text(errno); }

inline Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace shell
