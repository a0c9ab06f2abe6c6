// The program's spine: configure the shell, build the application context on a thread of its own, build
// the application and hand this thread to the event loop for the rest of the process's life.
#pragma once

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"

namespace vintrel {

[[noreturn]] void run();

// True when any argument, the program name included, is exactly "--hidden".
bool scan_hidden_in_cmdline();

void handle_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace vintrel
