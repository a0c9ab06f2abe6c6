/*
 * Implements panic and fatal: a thread-local flag, false unless set, decides whether panic ends
 * the process with status 101 or throws TaskPanic.
 */
#include "shell/base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {
namespace {
thread_local bool g_unwind = false;
}

void set_thread_panics_unwind(bool on) { g_unwind = on; }
bool thread_panics_unwind() { return g_unwind; }

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, hence the explicit flush before it.
    std::_Exit(101);
}

void panic(std::string_view message) {
    if (!g_unwind) fatal(message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    throw TaskPanic(std::string(message));
}

}  // namespace shell
