// Broken invariants. On the GUI thread (or any thread that is not a runtime task) a panic prints its
// message on stderr and ends the process with status 101. Inside a task or a thread started through
// shell::spawn_thread it ends only that task or thread: the message is printed and the work unwinds.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace shell {

// Thrown by panic() where only the current task or thread should end. Caught by the runtime's task
// wrapper and by spawn_thread; nothing else should catch it.
struct TaskPanic final : std::exception {
    std::string message;
    explicit TaskPanic(std::string m) : message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

// Marks the calling thread as one whose panics end only itself (runtime workers, spawned threads).
void set_thread_panics_unwind(bool on);
bool thread_panics_unwind();

[[noreturn]] void panic(std::string_view message);

// Ends the process at once with status 101 after printing the message, whatever thread this is.
[[noreturn]] void fatal(std::string_view message);

// Runs f; a TaskPanic it raises is reported on stderr and swallowed. Used at every task boundary.
template <class F>
void run_catching_panics(F&& f) noexcept {
    const bool previous = thread_panics_unwind();
    set_thread_panics_unwind(true);
    try {
        f();
    } catch (const TaskPanic&) {
        // already reported when raised
    }
    set_thread_panics_unwind(previous);
}

}  // namespace shell
