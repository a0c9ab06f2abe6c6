#include "shell/runtime/runtime.hpp"

#include <time.h>

#include <cerrno>
#include <deque>
#include <string>

#include "shell/base/panic.hpp"

namespace shell::runtime {
namespace {

// Idle workers above this number end after kIdleTimeout without work.
constexpr std::size_t kIdleFloor = 2;
constexpr auto kIdleTimeout = std::chrono::seconds(10);

class Pool {
public:
    void submit(std::function<void()> job) {
        std::unique_lock lock(m_);
        queue_.push_back(std::move(job));
        // Each queued job needs a waiting worker of its own; otherwise start one, so that workers blocked
        // in long tasks never hold up new work.
        if (idle_ >= queue_.size()) {
            lock.unlock();
            cv_.notify_one();
            return;
        }
        // Created under the lock so that a failure can take back exactly this job.
        auto started = spawn_thread("shell-worker", 0, [this] { work(); });
        if (!started.ok()) {
            queue_.pop_back();
            lock.unlock();
            shell::panic("no thread for the blocking pool: " + started.error());
        }
        ++threads_;
    }

private:
    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            if (!queue_.empty()) {
                std::function<void()> job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                run_task_body(job);
                job = nullptr;  // release the task's captures outside the lock
                lock.lock();
                continue;
            }
            ++idle_;
            const bool woken = cv_.wait_for(lock, kIdleTimeout, [&] { return !queue_.empty(); });
            --idle_;
            if (!woken && threads_ > kIdleFloor) {
                --threads_;
                return;
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
};

Pool& pool() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static Pool* const instance = new Pool();
    return *instance;
}

}  // namespace

namespace detail {
void submit(std::function<void()> job) { pool().submit(std::move(job)); }
}  // namespace detail

void spawn(std::function<void()> task) { detail::submit(std::move(task)); }

void sleep_for(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(secs.count()), static_cast<long>((duration - secs).count())};
    // A relative CLOCK_MONOTONIC sleep leaves out suspended time; EINTR hands back the time left.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace shell::runtime
