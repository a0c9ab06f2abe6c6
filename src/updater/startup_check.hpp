// The periodic update check: 60 s after start, then 6 hours after each check ends.
#pragma once

#include <chrono>

#include "shell/core/app.hpp"

namespace vintrel {

inline constexpr std::chrono::seconds STARTUP_CHECK_DELAY{60};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// Starts the check on a plain thread of its own (unnamed, 2 MiB stack), detached. A thread that cannot be
// created is fatal ("failed to spawn thread").
void start_update_thread(const shell::App& app);

// The thread's body: sleeps, checks, and never returns. The check's result is dropped.
[[noreturn]] void startup_update_check(shell::App app);

// Tests only: the first delay and the pause between checks of threads started from now on.
void set_update_check_delays_for_testing(std::chrono::nanoseconds first, std::chrono::nanoseconds interval);

}  // namespace vintrel
