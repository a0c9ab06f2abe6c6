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

// SIGTERM (logout, kill), SIGINT (Ctrl+C) and SIGHUP (the terminal went away) end the program the way the
// tray's Quit does: the server is stopped on a thread of its own, then the loop ends with status 0 and the
// exit runs. The first of them takes the watch away, so a second one ends the process at once. A signal
// that is ignored at start (nohup) stays ignored.
void watch_exit_signals(const shell::App& app);

}  // namespace vintrel
