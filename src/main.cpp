// The executable needs nothing but the C library, so it runs from the first moment. The program proper
// is a module it loads: bringing in the GUI toolkit, the web engine and the hundred-odd libraries under
// them takes the dynamic loader a good part of a second on a busy machine, and until the module's event
// loop watches them, SIGTERM (logout, kill), SIGINT (Ctrl+C) and SIGHUP (a closed terminal) end the
// process at once with status 0: there is no tray, window or server to undo yet, and a launch that waits
// for an ending instance (up to 40 s) must not outlive the user's wish to end it. A signal ignored at
// start (nohup) stays ignored.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

void end_at_once(int) { _exit(0); }  // async-signal-safe, and all that is left to do

void heed_exit_signals() {
    struct sigaction end {};
    end.sa_handler = end_at_once;
    sigemptyset(&end.sa_mask);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(sig, &end, nullptr);
    }
}

[[noreturn]] void fail(const char* what, const char* why) {
    fprintf(stderr, "Vintrel: %s: %s\n", what, why ? why : "unknown error");
    _exit(101);
}

}  // namespace

int main() {
    heed_exit_signals();
    // The module lies beside the executable, wherever that was installed or started from.
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof VINTREL_MODULE);
    if (n <= 0) fail("cannot find the program's own folder", strerror(errno));
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash) fail("cannot find the program's own folder", path);
    memcpy(slash + 1, VINTREL_MODULE, sizeof VINTREL_MODULE);
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module) fail("cannot load the program", dlerror());
    auto* run = reinterpret_cast<void (*)()>(dlsym(module, "vintrel_main"));
    if (!run) fail("cannot load the program", dlerror());
    run();
}
