// The keep-awake page commands. The stored choice lives in the settings file; the Awake flag records
// whether a hold is in force, which on this platform it never is.
#pragma once

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"

namespace vintrel {

// The keep_awake value of the settings file as read now (false when missing or unreadable).
bool get_keep_awake(const shell::App& app);

// Writes the settings file (the port kept as read, keep_awake set to `on`) and only then applies `on`
// to Awake. Errors: "no config directory", or the OS error's text; Awake is untouched then.
shell::Status set_keep_awake(const shell::App& app, bool on);

}  // namespace vintrel
