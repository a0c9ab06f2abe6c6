// How the program's exit stops an update under way. The exit triggers it once; from then on a download
// fails at its next chunk, an install stops at its next step and removes what it wrote, and a password
// dialog it started is ended. The exit waits for the installs to finish doing so, and for the short step
// that renames a new AppImage into place, but not for a package tool already running as root (left to
// finish, never killed) nor for a step that waits on the disk (a sync, which a stalled disk or a dead mount
// holds for good). Nor does it wait longer than EXIT_WAIT_LIMIT for the rest, a write to such a disk
// included: the rename is atomic, so the AppImage is whole whenever the process ends. What an install
// that the exit did not wait for leaves is removed by a later start.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace shell::updater {

// How long the exit waits at most for the installs it waits for.
inline constexpr std::chrono::seconds EXIT_WAIT_LIMIT{3};

class Interrupt {
public:
    // Blocks until every install that is not parked has ended, or for EXIT_WAIT_LIMIT at most. Runs once;
    // later calls return at once.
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
        // Around a program that runs as root, or a sync: the exit does not wait for it. Once the exit has
        // come, unpark leaves the work uncounted, and stopped() tells it to go no further.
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
