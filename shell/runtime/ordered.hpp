// Tasks that must not overtake one another (a write of a file and the reads that follow it) run one
// after another, in the order they were posted, each on the task pool and never on the caller's thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace shell::runtime {

class OrderedTasks {
public:
    OrderedTasks();
    // Callable from any thread; returns at once. A task starts only once the one posted before it has
    // ended; a panic ends only its own task.
    void post(std::function<void()> task);

private:
    struct Queue {
        std::mutex mu;
        std::deque<std::function<void()>> tasks;
        bool draining = false;  // a pool task is running the queue
    };
    static void drain(const std::shared_ptr<Queue>& queue);
    std::shared_ptr<Queue> queue_;
};

}  // namespace shell::runtime
