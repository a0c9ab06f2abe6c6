// Starts the floor and the program in turn, several rounds, and measures the time from the start of the
// process to its "loaded" line (the start page has finished loading). Prints medians and their ratio.
// Needs a display and a session bus, and HOME/XDG folders that may be written (tools/bench.sh sets them up).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Milliseconds from spawn to the "loaded" line, or a negative value when it never came.
double time_to_loaded(const fs::path& program) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string seen;
    double ms = -1;
    const auto deadline = start + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
        if (seen.find("loaded\n") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    usleep(300 * 1000);  // let the web engine's processes and a started server go
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
    const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (!config) {
        std::fprintf(stderr, "XDG_CONFIG_HOME must name a scratch folder\n");
        return 2;
    }
    const fs::path settings = fs::path(config) / "com.vintrel.desktop" / "settings.json";
    fs::create_directories(settings.parent_path());
    // The server start runs beside the page load; a stand-in that answers at once would have the program
    // leave the start page before it finished loading. Keep it quiet for longer than a start takes.
    setenv("VINTREL_STANDIN_START_DELAY_MS", "15000", 1);
    std::vector<double> floor, program;
    time_to_loaded(dir / "bench_floor");  // warm the file cache for both
    for (int i = 0; i < ROUNDS; ++i) {
        floor.push_back(time_to_loaded(dir / "bench_floor"));
        std::ofstream(settings) << "{\"port\": " << free_port() << "}";  // never a real server's port
        program.push_back(time_to_loaded(dir / "bench_vintrel"));
    }
    if (std::count_if(floor.begin(), floor.end(), [](double v) { return v < 0; }) ||
        std::count_if(program.begin(), program.end(), [](double v) { return v < 0; })) {
        std::fprintf(stderr, "a run never reported its page loaded\n");
        return 1;
    }
    const double f = median(floor), p = median(program);
    std::printf("%-44s %12s %12s %8s  %s\n", "start-up", "program", "floor", "ratio", "goal");
    std::printf("%-44s %10.0fms %10.0fms %8.2f  %s\n", "process start to start page loaded (median)", p, f,
                p / f, "<= 1.20");
    return 0;
}
