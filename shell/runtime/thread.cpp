/*
 * Starts named pthreads, detached or joinable, with an optional stack size rounded up to whole
 * pages, and runs their bodies and pool tasks at a boundary that catches panics and exceptions.
 * `create` hands a heap `Start` to `thread_main`, which owns it from then on. A joinable thread
 * shares a `ThreadOutcome` with its `JoinHandle`: the thread stores the result and `join` reads it
 * after `pthread_join`.
 */
#include "shell/runtime/thread.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>

#include "shell/base/os_error.hpp"
#include "shell/base/panic.hpp"

namespace shell {

namespace detail {
// The thread writes this after its body ends, and `join` reads it only after `pthread_join`. It
// stays false for a body that panicked or threw.
struct ThreadOutcome {
    std::atomic<bool> completed{false};
};
}  // namespace detail

namespace {

// The new thread takes ownership through `thread_main`'s `unique_ptr`. If `pthread_create` fails,
// `create` deletes it instead.
struct Start {
    std::string name;
    std::function<void()> body;
    std::shared_ptr<detail::ThreadOutcome> outcome;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // An empty name skips `pthread_setname_np`, and the thread keeps whatever name it inherited.
    if (!start->name.empty()) {
        // The kernel keeps at most 15 bytes of a thread's name.
        const std::string shortened = start->name.substr(0, 15);
        pthread_setname_np(pthread_self(), shortened.c_str());
    }
    const bool completed = run_task_body(start->body);
    // Detached threads have no outcome, so their result is dropped.
    if (start->outcome) start->outcome->completed.store(completed);
    return nullptr;
}

// Raises the request to at least PTHREAD_STACK_MIN and rounds it up to whole pages. For example,
// with a 4096-byte page, 8 MiB + 1 byte becomes 8 MiB + 4096.
std::size_t usable_stack_size(std::size_t wanted) {
    const long page = sysconf(_SC_PAGESIZE);
    // If `sysconf` reports no page size, 4096 is used so that the rounding still works.
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    wanted = std::max<std::size_t>(wanted, PTHREAD_STACK_MIN);
    return (wanted + p - 1) / p * p;
}

Result<pthread_t> create(std::string name, std::size_t stack_size, std::function<void()> body,
                         std::shared_ptr<detail::ThreadOutcome> outcome) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return os_error(rc);
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, usable_stack_size(stack_size)); rc != 0) {
            pthread_attr_destroy(&attr);
            return os_error(rc);
        }
    }
    auto* start = new Start{std::move(name), std::move(body), std::move(outcome)};
    pthread_t thread{};
    const int rc = pthread_create(&thread, &attr, thread_main, start);
    // The attributes are needed only by `pthread_create`, so they are destroyed whether or not it
    // succeeded.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread started, so nothing else will ever free `start`.
        delete start;
        return os_error(rc);
    }
    return thread;
}

void report(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
}

}  // namespace

bool run_task_body(const std::function<void()>& body) noexcept {
    // `completed` becomes true only after `body` returns normally. Every caught path leaves it
    // false, and callers turn that into "panicked".
    bool completed = false;
    run_catching_panics([&] {
        try {
            body();
            completed = true;
        } catch (const TaskPanic&) {
            throw;  // reported when raised; run_catching_panics ends the body
        } catch (abi::__forced_unwind&) {
            throw;  // thread cancellation must keep unwinding
        } catch (const std::exception& e) {
            // Exceptions other than panics are reported here, so the body ends without reaching
            // `run_catching_panics` as an error.
            report(e.what());
        } catch (...) {
            report("task ended by an unknown exception");
        }
    });
    return completed;
}

Status spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
    auto thread = create(std::move(name), stack_size, std::move(body), nullptr);
    if (!thread.ok()) return std::move(thread).take_error();
    // Detaching lets the system reclaim the thread when it ends, since no one will join it.
    pthread_detach(*thread);
    return {};
}

Result<JoinHandle> spawn_joinable_thread(std::string name, std::size_t stack_size,
                                         std::function<void()> body) {
    auto outcome = std::make_shared<detail::ThreadOutcome>();
    auto thread = create(std::move(name), stack_size, std::move(body), outcome);
    if (!thread.ok()) return std::move(thread).take_error();
    return JoinHandle(*thread, std::move(outcome));
}

JoinHandle::JoinHandle(pthread_t thread, std::shared_ptr<detail::ThreadOutcome> outcome)
    : thread_(thread), joinable_(true), outcome_(std::move(outcome)) {}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_), outcome_(std::move(other.outcome_)) {
    // The moved-from handle must not detach or join a thread it no longer owns.
    other.joinable_ = false;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        // The thread this handle held before is detached, so it is not leaked unjoined when the
        // handle is overwritten.
        if (joinable_) pthread_detach(thread_);
        thread_ = other.thread_;
        joinable_ = other.joinable_;
        outcome_ = std::move(other.outcome_);
        other.joinable_ = false;
    }
    return *this;
}

JoinHandle::~JoinHandle() {
    if (joinable_) pthread_detach(thread_);
}

Status JoinHandle::join() {
    if (!joinable_) return err("thread already joined");
    // The flag is cleared before `pthread_join`, so a second `join` errors even when this one
    // fails.
    joinable_ = false;
    if (int rc = pthread_join(thread_, nullptr); rc != 0) return os_error(rc);
    if (!outcome_->completed.load()) return err("thread panicked");
    return {};
}

}  // namespace shell
