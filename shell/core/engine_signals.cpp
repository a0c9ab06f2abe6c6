#include "shell/core/engine_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include "shell/base/os_error.hpp"
#include "shell/runtime/thread.hpp"

namespace shell {
namespace {

std::mutex g_mu;
bool g_kept = false;
sigset_t g_mask_at_start;

}  // namespace

// WebKitGTK 2.50.6 (Debian 12) learns the pid of each page and network process it starts from the child
// itself, over a socket, once the child's libraries are loaded; a child that dies before that (of the
// same SIGINT or SIGTERM that was sent to the program's whole group) makes the engine end the whole
// program with g_error ("readPIDFromPeer: Unexpected short read from PID socket"), status 133, or worse.
// The engine starts its children through GLib (posix_spawn) with no hook to run in them and keeps the
// starting thread's signal mask, and neither GLib nor the engine's children unblock these signals (their
// /proc status shows them blocked for good): such a child lives on until the program, its IPC peer,
// ends, and then ends by itself.
Status keep_signals_from_engine_processes(std::initializer_list<int> signals) {
    std::lock_guard lock(g_mu);
    if (g_kept) return {};
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    sigset_t before;
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, &before); rc != 0) return os_error(rc);
    // The one thread that takes the signals: it only waits, and the handlers run on it.
    Status started = spawn_thread("signals", 0, [set] {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        for (;;) pause();
    });
    if (!started.ok()) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return started;
    }
    g_mask_at_start = before;
    g_kept = true;
    return {};
}

sigset_t signal_mask_at_start() {
    {
        std::lock_guard lock(g_mu);
        if (g_kept) return g_mask_at_start;
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return now;
}

}  // namespace shell
