// How the program's exit stops an update under way. The exit triggers it once; from then on a download
// fails at its next chunk, an install stops at its next step and removes what it wrote, and a password
// dialog it started is ended. The exit waits for the installs to finish doing so, and for the short step
// that renames a new AppImage into place, but not for a package tool already running as root: that one is
// left to finish, never killed, and its folder is removed by a later start once it has ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace shell::updater {

class Interrupt {
public:
    // Blocks until every install that is not waiting on a root tool has ended. Runs once; later calls
    // return at once.
    void trigger();
    bool triggered() const { return triggered_.load(); }

    // Held by an install for its whole run.
    class Work {
    public:
        explicit Work(Interrupt* interrupt);  // null: nothing to report to
        ~Work();
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        bool stopped() const { return interrupt_ != nullptr && interrupt_->triggered(); }
        // Around a program that runs as root: the exit does not wait for it.
        void park();
        void unpark();

    private:
        Interrupt* interrupt_;
        bool counted_ = false;
    };

    // A child process group that ends with the program (a password dialog). add_child ends it at once when
    // the exit has already come. Call remove_child before the child is reaped.
    void add_child(pid_t pid);
    void remove_child(pid_t pid);

private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::atomic<bool> triggered_{false};
    int busy_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace shell::updater
