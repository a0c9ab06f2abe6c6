/*
 * Helpers for tests that start real programs in isolation. Session owns a TempDir and a PrivateBus
 * and puts their paths and bus address over the runner's own variables in environment(); that list
 * then goes to start_process, whose Process keeps the wait status once reaped, so running(),
 * wait() and the signal calls never act on a pid that may have been reused. LoadHold sets LD_AUDIT
 * for the child and talks to it through a FIFO and a ".pid" file: arm() makes the FIFO,
 * wait_reached() opens its writing end and reads the pid, release() removes both. The web engine
 * lookups walk /proc from a root pid.
 */
#include "tests/testing/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX declares environ in no header; it is the runner's environment, passed to dbus-daemon as is
// and copied by Session::environment().
extern char** environ;

namespace vintrel::testing {

namespace {

// The pids below `of` in the process tree, from the kernel's lists of each thread's children.
std::vector<pid_t> descendants(pid_t of) {
    std::vector<pid_t> out;
    std::error_code ec;
    // A process that has already ended has no task folder; with ec the loop just yields nothing
    // for it instead of throwing, so a tree that changes during the walk is read as far as it
    // still exists.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(of) + "/task", ec)) {
        std::istringstream children(read_text(task.path() / "children"));
        for (pid_t child; children >> child;) {
            out.push_back(child);
            for (pid_t below : descendants(child)) out.push_back(below);
        }
    }
    return out;
}

}  // namespace

int kill_page_processes(pid_t root) {
    int killed = 0;
    for (pid_t pid : descendants(root)) {
        // The kernel keeps 15 characters of the name.
        const std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
        // Only successful kills count, so a page process that ended between the walk and the kill
        // is not included.
        if (comm.starts_with("WebKitWebProces") && ::kill(pid, SIGKILL) == 0) ++killed;
    }
    return killed;
}

std::vector<pid_t> engine_processes(pid_t root) {
    std::vector<pid_t> out;
    for (pid_t pid : descendants(root)) {
        const std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
        // Both prefixes fit within the kernel's 15 characters, and comm's trailing newline does
        // not affect starts_with.
        if (comm.starts_with("WebKitWebProces") || comm.starts_with("WebKitNetworkP")) out.push_back(pid);
    }
    return out;
}

LoadHold::LoadHold(const fs::path& dir, std::string program, std::string object)
    : fifo_(dir / "load-hold"), program_(std::move(program)), object_(std::move(object)) {}

LoadHold::~LoadHold() { release(); }

std::map<std::string, std::string> LoadHold::environment() const {
    // The hold's description is program, object and FIFO path joined by '|'.
    return {{"LD_AUDIT", VINTREL_LOAD_HOLD_LIBRARY},
            {"VINTREL_LOAD_HOLD", program_ + "|" + object_ + "|" + fifo_.string()}};
}

void LoadHold::arm() {
    // mkfifo fails if the FIFO already exists, so arm() twice without release() in between throws.
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

std::optional<pid_t> LoadHold::wait_reached(std::chrono::milliseconds limit) {
    // Opening for writing without blocking fails until a reader has the FIFO open.
    if (!eventually(
            [this] {
                // Each failed attempt leaves -1 here, so after a timeout writer_ is -1 and
                // release() closes nothing.
                writer_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer_ >= 0;
            },
            limit))
        return std::nullopt;
    std::optional<pid_t> pid;
    // This wait uses eventually's default limit, not `limit`; a pid counts only once its line ends
    // in a newline, so a partly written file is never parsed.
    eventually([&] {
        const std::string text = read_text(fifo_.string() + ".pid");
        if (text.ends_with("\n")) pid = std::stoi(text);
        return pid.has_value();
    });
    return pid;
}

void LoadHold::release() {
    std::error_code ec;
    // With ec a missing file is no error, so release() can run again from the destructor after an
    // explicit call.
    fs::remove(fifo_, ec);
    fs::remove(fifo_.string() + ".pid", ec);
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vintrel-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why it writes into the string's own buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

PrivateBus::PrivateBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pipe is O_CLOEXEC, but the dup2'd copy on stdout is not, so the daemon keeps only that
    // write end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Services the bus starts on demand (the accessibility bus, for one) inherit its output; keep them
    // off the test runner's pipe, which would otherwise stay open after the test.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that the bus and everything it started can be ended together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the daemon's pid its group id, which the destructor's kill(-pid_) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, &attr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start dbus-daemon");
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read returns 0 if the daemon exits without printing,
    // instead of blocking forever.
    close(out[1]);
    char buf[512];
    std::string line;
    // The address may arrive over several reads; reading stops at the first newline or at end of
    // file.
    while (line.find('\n') == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // Without a newline, find gives npos and substr keeps the whole text.
    address_ = line.substr(0, line.find('\n'));
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        // The negative pid signals the whole group, but only the daemon itself is reaped here.
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Session::Session() {
    for (auto sub : {".config", ".local/share", ".cache", "run"}) fs::create_directories(home() / sub);
    // owner_all gives mode 0700, the only access the XDG base directory specification allows for
    // the runtime folder.
    fs::permissions(home() / "run", fs::perms::owner_all);
}

std::vector<std::string> Session::environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars;
    // The map lets the settings below override the runner's values and sorts the result by name;
    // an entry without '=' is dropped.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home().string();
    vars["XDG_CONFIG_HOME"] = (home() / ".config").string();
    vars["XDG_DATA_HOME"] = (home() / ".local/share").string();
    vars["XDG_CACHE_HOME"] = (home() / ".cache").string();
    vars["XDG_RUNTIME_DIR"] = (home() / "run").string();
    vars["DBUS_SESSION_BUS_ADDRESS"] = bus_address();
    vars["NO_AT_BRIDGE"] = "1";
    // The runner's APPIMAGE never reaches the child; an extra entry can still set it again.
    vars.erase("APPIMAGE");
    for (auto& [k, v] : extra) {
        // Example: {"-DISPLAY", ""} erases DISPLAY, while {"-X", "1"} sets a variable literally
        // named "-X".
        if (v.empty() && k.front() == '-')
            vars.erase(k.substr(1));  // "-NAME" removes NAME
        else
            vars[k] = v;
    }
    std::vector<std::string> out;
    for (auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The members start at their defaults and are swapped, so the moved-from object ends with pid -1
// and its destructor does nothing.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
    // Assignment swaps, so a child the target already held passes to the source and is killed when
    // the source is destroyed.
    std::swap(pid_, o.pid_);
    std::swap(status_, o.status_);
    std::swap(output_file_, o.output_file_);
    return *this;
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

bool Process::running() {
    if (status_) return false;
    int st;
    // WNOHANG returns 0 while the child runs; an error return also leaves status_ empty, so
    // running() then reports true.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return !status_;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    // running() is polled every 20 ms; on timeout status_ is still empty.
    eventually([this] { return !running(); }, limit);
    return status_;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

void Process::signal_group(int sig) {
    if (pid_ > 0 && !status_) kill(-pid_, sig);
}

std::string Process::output() const { return read_text(output_file_); }

Process start_process(const fs::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const fs::path& output_dir, bool own_group) {
    Process p;
    // The runner's pid and a counter make each output file name distinct, across runs sharing
    // output_dir as well.
    static int counter = 0;
    p.output_file_ =
        output_dir / ("output-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".txt");
    int fd = open(p.output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes non-const char*, so pointers go into these copies, which outlive the call.
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Signals as a session hands them to a program it starts, whatever this runner ignores or blocks (a
    // runner started in the background ignores SIGINT).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own leads, as a terminal's job does: a signal to the group reaches what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without own_group the child stays in the runner's process group.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (own_group ? POSIX_SPAWN_SETPGROUP : 0));
    // posix_spawn does no PATH search: program must be a path.
    int rc = posix_spawn(&p.pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own descriptors 1 and 2 by now; the parent's copy is no longer needed.
    close(fd);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    return p;
}

fs::path vintrel_binary() { return VINTREL_BINARY; }
fs::path standin_server_binary() { return VINTREL_STANDIN_BINARY; }

bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold ')' and spaces, so the last ')' is used; the state
    // letter follows it after one space, as in "42 (a) b) Z 1".
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool exited_with(const std::optional<int>& status, int code) {
    // A process ended by a signal did not exit, so it never matches.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free port, which getsockname reports; once the socket is
    // closed another process may take it before the test binds it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace vintrel::testing
