// The task runtime. Our tasks are plain blocking functions, so the runtime is one elastic thread pool:
// a task may block for minutes (a save dialog, a network wait, a server stop), and a queued task never
// waits for a busy one because a new worker is started whenever no worker is idle. Idle workers end after
// a while, down to a small floor. Every task runs at a task boundary: a panic (or an escaping exception)
// ends only that task, its message on stderr.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "shell/base/result.hpp"
#include "shell/runtime/thread.hpp"

namespace shell::runtime {

namespace detail {

// Queues a job on the pool, starting a worker when none is idle. When no thread can be created for it,
// that is a broken invariant (shell::panic).
void submit(std::function<void()> job);

template <class T>
struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> value;
    bool taken = false;

    void set(Result<T> v) {
        {
            std::lock_guard lock(m);
            if (value || taken) return;
            value.emplace(std::move(v));
        }
        cv.notify_all();
    }
};

template <class T>
struct is_std_function : std::false_type {};
template <class T>
struct is_std_function<std::function<T>> : std::true_type {};

// Runs f at a task boundary and stores its value; false when it ended by a panic.
template <class T>
bool run_into(const std::function<T()>& f, std::optional<Result<T>>& out) {
    return shell::run_task_body([&] {
        if constexpr (std::is_void_v<T>) {
            f();
            out.emplace(Status{});
        } else {
            out.emplace(Result<T>(f()));
        }
    });
}

}  // namespace detail

// The awaitable result of a blocking-pool task.
template <class T>
class Handle {
public:
    explicit Handle(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    // Blocks until the task has ended. Its value, or "task panicked" when it ended by a panic. The value
    // is handed out once; a second wait gives an error.
    Result<T> wait() {
        std::unique_lock lock(slot_->m);
        slot_->cv.wait(lock, [&] { return slot_->value.has_value() || slot_->taken; });
        if (slot_->taken) return err("task result already taken");
        slot_->taken = true;
        Result<T> out = std::move(*slot_->value);
        slot_->value.reset();
        return out;
    }

    bool is_finished() const {
        std::lock_guard lock(slot_->m);
        return slot_->value.has_value() || slot_->taken;
    }

private:
    std::shared_ptr<detail::Slot<T>> slot_;
};

// A detached task; callable from any thread.
void spawn(std::function<void()> task);

// A task on the blocking pool whose result the caller may wait for.
template <class T>
Handle<T> spawn_blocking(std::function<T()> f) {
    auto slot = std::make_shared<detail::Slot<T>>();
    detail::submit([slot, f = std::move(f)] {
        std::optional<Result<T>> out;
        if (detail::run_into<T>(f, out)) {
            slot->set(std::move(*out));
        } else {
            slot->set(err("task panicked"));
        }
    });
    return Handle<T>(slot);
}

template <class F>
requires(std::invocable<F&> && !detail::is_std_function<std::decay_t<F>>::value) auto spawn_blocking(F&& f) {
    using T = std::invoke_result_t<F&>;
    return spawn_blocking<T>(std::function<T()>(std::forward<F>(f)));
}

// Runs a task to completion on the calling (plain) thread: its value, or "task panicked".
template <class T>
Result<T> block_on(std::function<T()> f) {
    std::optional<Result<T>> out;
    if (!detail::run_into<T>(f, out)) return err("task panicked");
    return std::move(*out);
}

template <class F>
requires(std::invocable<F&> && !detail::is_std_function<std::decay_t<F>>::value) auto block_on(F&& f) {
    using T = std::invoke_result_t<F&>;
    return block_on<T>(std::function<T()>(std::forward<F>(f)));
}

// Sleeps on the monotonic clock (time while the machine is suspended does not count); a sleep that a
// signal interrupts is resumed for the time left.
void sleep_for(std::chrono::nanoseconds duration);

}  // namespace shell::runtime
