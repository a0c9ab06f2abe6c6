#include "shell/updater/interrupt.hpp"

#include <signal.h>

#include <algorithm>

namespace shell::updater {

void Interrupt::trigger() {
    std::unique_lock lock(mu_);
    if (triggered_.exchange(true)) return;
    for (pid_t pid : children_) ::kill(-pid, SIGTERM);
    idle_.wait_for(lock, EXIT_WAIT_LIMIT, [this] { return busy_ == 0; });
}

void Interrupt::add_child(pid_t pid) {
    std::lock_guard lock(mu_);
    if (triggered_.load())
        ::kill(-pid, SIGTERM);
    else
        children_.push_back(pid);
}

void Interrupt::remove_child(pid_t pid) {
    std::lock_guard lock(mu_);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
}

Interrupt::Work::Work(Interrupt* interrupt) : interrupt_(interrupt) { unpark(); }

Interrupt::Work::~Work() { park(); }

void Interrupt::Work::park() {
    if (interrupt_ == nullptr || !counted_) return;
    std::lock_guard lock(interrupt_->mu_);
    counted_ = false;
    if (--interrupt_->busy_ == 0) interrupt_->idle_.notify_all();
}

void Interrupt::Work::unpark() {
    if (interrupt_ == nullptr || counted_) return;
    std::lock_guard lock(interrupt_->mu_);
    // Once the exit has come it waits for nobody new: the process may end at any moment from here on.
    if (interrupt_->triggered_.load()) return;
    counted_ = true;
    ++interrupt_->busy_;
}

}  // namespace shell::updater
