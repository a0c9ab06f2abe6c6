// Plain threads with a name and, when asked, an explicit stack size. A panic (or any escaping exception)
// in the body ends only that thread: its message is on stderr and the process keeps running.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "shell/base/result.hpp"

namespace shell {

namespace detail {
struct ThreadOutcome;
}

// Starts a detached thread. `name` is truncated to the 15 bytes the kernel keeps (empty: unnamed);
// `stack_size` 0 keeps the default size. The error is the operating system's, as its display text.
Status spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);

class JoinHandle {
public:
    JoinHandle(JoinHandle&& other) noexcept;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle();  // detaches a thread that was never joined

    // Waits for the thread to end: success when the body returned, error "thread panicked" when it
    // ended by a panic. Joining twice is an error.
    Status join();

private:
    friend Result<JoinHandle> spawn_joinable_thread(std::string, std::size_t, std::function<void()>);
    JoinHandle(pthread_t thread, std::shared_ptr<detail::ThreadOutcome> outcome);

    pthread_t thread_{};
    bool joinable_ = false;
    std::shared_ptr<detail::ThreadOutcome> outcome_;
};

// As spawn_thread, but the caller waits for the thread with join().
Result<JoinHandle> spawn_joinable_thread(std::string name, std::size_t stack_size,
                                         std::function<void()> body);

// Runs `body` at a task or thread boundary: a panic or an escaping exception ends only the body, with
// its message on stderr. Returns whether the body returned normally.
bool run_task_body(const std::function<void()>& body) noexcept;

}  // namespace shell
