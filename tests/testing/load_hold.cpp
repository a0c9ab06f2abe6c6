// An LD_AUDIT library for tests: a stop point in the dynamic loading of a process that a test can hold.
// With VINTREL_LOAD_HOLD="PROGRAM|OBJECT|FIFO" in its environment, a process whose executable is named
// PROGRAM stops when the loader opens the first object whose path holds OBJECT (the web engine's library,
// for the program while it loads its module or for an engine process before it reports to the program):
// it writes its pid to FIFO.pid, opens FIFO for reading and reads it to its end. The test sees the stop
// reached when its own open of FIFO for writing succeeds, and lets the process go on by closing that end.
// Where FIFO does not exist (yet, or any more) nothing is held.
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool held = false;

// Whether this process's executable is named `name` (len bytes).
bool is_program(const char* name, size_t len) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    base = base ? base + 1 : exe;
    return strlen(base) == len && memcmp(base, name, len) == 0;
}

}  // namespace

extern "C" unsigned int la_version(unsigned int version) {
    static_cast<void>(version);
    return LAV_CURRENT;
}

extern "C" unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
    static_cast<void>(lmid);
    static_cast<void>(cookie);
    const char* spec = getenv("VINTREL_LOAD_HOLD");
    if (held || !spec || !map->l_name) return 0;
    const char* bar1 = strchr(spec, '|');
    const char* bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
    if (!bar2) return 0;
    char object[256];
    const size_t object_len = static_cast<size_t>(bar2 - bar1 - 1);
    if (object_len == 0 || object_len >= sizeof object) return 0;
    memcpy(object, bar1 + 1, object_len);
    object[object_len] = '\0';
    if (!strstr(map->l_name, object) || !is_program(spec, static_cast<size_t>(bar1 - spec))) return 0;
    held = true;
    const char* fifo = bar2 + 1;
    char pid_file[4096];
    snprintf(pid_file, sizeof pid_file, "%s.pid", fifo);
    if (access(fifo, F_OK) != 0) return 0;
    FILE* f = fopen(pid_file, "w");
    if (f) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
    const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) {
    }
    close(fd);
    return 0;
}
