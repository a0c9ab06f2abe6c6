#include "src/updater/startup_check.hpp"

#include <atomic>
#include <cstdint>

#include "shell/base/panic.hpp"
#include "shell/runtime/runtime.hpp"
#include "shell/runtime/thread.hpp"
#include "src/updater/check.hpp"

namespace vintrel {
namespace {

constexpr std::size_t THREAD_STACK = 2 * 1024 * 1024;

std::atomic<std::int64_t> first_delay_ns{std::chrono::nanoseconds(STARTUP_CHECK_DELAY).count()};
std::atomic<std::int64_t> interval_ns{std::chrono::nanoseconds(UPDATE_CHECK_INTERVAL).count()};

}  // namespace

void set_update_check_delays_for_testing(std::chrono::nanoseconds first, std::chrono::nanoseconds interval) {
    first_delay_ns = first.count();
    interval_ns = interval.count();
}

void startup_update_check(shell::App app) {
    const std::chrono::nanoseconds first(first_delay_ns.load());
    const std::chrono::nanoseconds interval(interval_ns.load());
    // Monotonic sleeps that resume after a signal; the pause runs from the end of one check to the start
    // of the next. The check runs on this thread itself: a broken invariant inside it ends this thread
    // alone, which ends automatic checking but never the program.
    shell::runtime::sleep_for(first);
    for (;;) {
        (void)check_for_update(app);
        shell::runtime::sleep_for(interval);
    }
}

void start_update_thread(const shell::App& app) {
    auto started = shell::spawn_thread("", THREAD_STACK, [app] { startup_update_check(app); });
    if (!started.ok()) shell::fatal("failed to spawn thread: " + started.error());
}

}  // namespace vintrel
