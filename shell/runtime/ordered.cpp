#include "shell/runtime/ordered.hpp"

#include <utility>

#include "shell/runtime/runtime.hpp"
#include "shell/runtime/thread.hpp"

namespace shell::runtime {

OrderedTasks::OrderedTasks() : queue_(std::make_shared<Queue>()) {}

void OrderedTasks::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mu);
        queue_->tasks.push_back(std::move(task));
        if (queue_->draining) return;
        queue_->draining = true;
    }
    // One pool task at a time runs the queue until it is empty: the order is kept without a thread of
    // its own that waits while there is nothing to do.
    spawn([queue = queue_] { drain(queue); });
}

void OrderedTasks::drain(const std::shared_ptr<Queue>& queue) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue->mu);
            if (queue->tasks.empty()) {
                queue->draining = false;
                return;
            }
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        (void)run_task_body(task);
    }
}

}  // namespace shell::runtime
