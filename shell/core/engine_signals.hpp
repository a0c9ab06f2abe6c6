// Keeps the signals a program ends on away from the web engine's own processes while the engine starts
// them. A Ctrl+C in a terminal (SIGINT) and a session that ends (SIGTERM, SIGHUP) signal the program's
// whole process group, the engine's page and network processes included; those belong to the program
// and go when it goes, so the signal must reach the program alone.
#pragma once

#include <signal.h>

#include <initializer_list>

#include "shell/base/result.hpp"

namespace shell {

// Blocks `signals` in the calling thread, which must be the one that will own GTK, before the engine
// starts any process and before that thread starts any thread of its own; the threads it starts later,
// and the processes the engine starts from them, inherit the block. A thread of its own keeps them
// unblocked, so the process still takes them as its handlers say.
Status keep_signals_from_engine_processes(std::initializer_list<int> signals);

// The calling thread's signal mask as it was before keep_signals_from_engine_processes, or the current
// one when that was never called: for a program that this process starts as it was itself started.
sigset_t signal_mask_at_start();

}  // namespace shell
