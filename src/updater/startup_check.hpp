// The periodic update check: 60 s after start, then 6 hours after each check ends.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

// Starts the check on a plain thread of its own, detached.
void start_update_thread(const shell::App& app);

}  // namespace vintrel
