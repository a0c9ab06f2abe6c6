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

// Until watch_exit_signals takes them over, the same signals end the process at once with status 0:
// before the event loop runs there is no tray, window or server to undo, and a launch that waits for an
// ending instance (for up to 40 s) must not outlive the user's wish to end it. A signal ignored at start
// stays ignored. The executable calls it before any library it uses sets itself up.
void end_at_once_on_exit_signals();

}  // namespace vintrel
