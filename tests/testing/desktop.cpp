/*
 * Implements the test desktop. Each Desktop writes a settings file that points the program at a
 * free port and can run the tray host double from the doubles folder. The tray and the window are
 * queried by running short-lived helpers (tray_host.py subcommands, xdotool) through run_to_end,
 * with the same environment the program gets. The long-running tray host appends JSON lines to
 * tray-items.jsonl in the session home, and registered_items and host_reads reread that file from
 * its start on every call.
 */
#include "tests/testing/desktop.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vintrel::testing {
namespace {

// The folder is put first on PATH in environment, so the doubles there shadow installed programs
// of the same name.
const fs::path DOUBLES = VINTREL_DOUBLES_DIR;

}  // namespace

Ran run_to_end(const fs::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const fs::path& output_dir,
               std::chrono::milliseconds limit) {
    Process p = start_process(program, args, env, output_dir);
    Ran r;
    // The status is whatever wait gives within the limit; callers check it only through
    // exited_with, and the output is kept either way for failure messages.
    r.status = p.wait(limit);
    r.output = p.output();
    return r;
}

Desktop::Desktop(bool tray_host) : port_(free_port()) {
    fs::create_directories(session_.config_dir());
    // The settings must exist before the program starts, so the constructor writes them before the
    // tray host or any program is run.
    std::ofstream(session_.config_dir() / "settings.json") << "{\"port\": " << port_ << "}";
    if (tray_host) start_tray_host();
}

void Desktop::start_tray_host(const std::vector<std::string>& options) {
    std::vector<std::string> args{"watch", (session_.home() / "tray-items.jsonl").string()};
    args.insert(args.end(), options.begin(), options.end());
    host_ = start_process(DOUBLES / "tray_host.py", args, environment(), session_.home());
    // The host prints "ready" once it holds the watcher name; waiting for it keeps items from
    // registering before a watcher exists, and a host that never gets there fails the test with
    // its output.
    if (!eventually([this] { return host_.output().find("ready") != std::string::npos; }))
        throw std::runtime_error("the tray host did not start: " + host_.output());
}

void Desktop::stop_tray_host() {
    host_.signal(SIGTERM);
    host_.wait(std::chrono::seconds(10));
}

void Desktop::toggle_status_notifier_host() { host_.signal(SIGUSR1); }

Desktop::~Desktop() = default;

std::vector<std::string> Desktop::environment(const std::map<std::string, std::string>& extra) const {
    const char* path = std::getenv("PATH");
    // PATH falls back to /usr/bin:/bin when the test itself runs without one.
    std::map<std::string, std::string> vars{
        {"PATH", DOUBLES.string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"XDG_OPEN_RECORD", xdg_open_record().string()}};
    // Without use_display the session's own DISPLAY setting stands.
    if (!display_.empty()) vars["DISPLAY"] = display_;
    // Extra entries are applied last, so a test can override PATH or DISPLAY too.
    for (const auto& [k, v] : extra) vars[k] = v;
    return session_.environment(vars);
}

std::string Desktop::server_log() const { return read_text(session_.log_path()); }

Process Desktop::start_program(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra_env, bool own_group) {
    return start_process(vintrel_binary(), args, environment(extra_env), session_.home(), own_group);
}

namespace {

// The tray host's records, one JSON object a line.
std::vector<nlohmann::json> tray_records(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions gives a discarded value for a line that is not JSON, such as
        // one the host is still writing, and the is_object check drops it.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Desktop::registered_items() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& j : tray_records(session_.home() / "tray-items.jsonl"))
        if (j.contains("service")) out.emplace_back(j.value("service", ""), j.value("path", ""));
    return out;
}

std::vector<bool> Desktop::host_reads() const {
    std::vector<bool> out;
    for (const auto& j : tray_records(session_.home() / "tray-items.jsonl"))
        if (j.contains("host_read")) out.push_back(j.value("host_read", false));
    return out;
}

std::optional<std::pair<std::string, std::string>> Desktop::wait_for_item(size_t n) {
    if (!eventually([&] { return registered_items().size() >= n; }, std::chrono::seconds(30)))
        return std::nullopt;
    // Registrations count from 1, so n = 1 gives the first entry at index 0.
    return registered_items()[n - 1];
}

nlohmann::json Desktop::menu(const std::pair<std::string, std::string>& item) {
    Ran r = run_to_end(DOUBLES / "tray_host.py", {"menu", item.first, item.second}, environment(),
                       session_.home());
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    // Output that is not JSON, as from a host that failed, comes back as a null JSON value rather
    // than throwing.
    return j.is_discarded() ? nlohmann::json() : j;
}

bool Desktop::click(const std::pair<std::string, std::string>& item, const std::string& label) {
    Ran r = run_to_end(DOUBLES / "tray_host.py", {"click", item.first, item.second, label}, environment(),
                       session_.home());
    return exited_with(r.status, 0);
}

nlohmann::json Desktop::item_properties(const std::pair<std::string, std::string>& item) {
    Ran r = run_to_end(DOUBLES / "tray_host.py", {"props", item.first, item.second}, environment(),
                       session_.home());
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

bool Desktop::call_item(const std::pair<std::string, std::string>& item, const std::string& method) {
    Ran r = run_to_end(DOUBLES / "tray_host.py", {"call", item.first, item.second, method}, environment(),
                       session_.home());
    return exited_with(r.status, 0);
}

std::optional<std::string> Desktop::visible_window(const Process& owner) {
    Ran r = run_to_end("/usr/bin/xdotool",
                       {"search", "--all", "--onlyvisible", "--pid", std::to_string(owner.pid()), "--name",
                        "--class", "^Vintrel$"},
                       environment(), session_.home());
    if (!exited_with(r.status, 0)) return std::nullopt;
    // Only the first window id on the output is used.
    std::string id = r.output.substr(0, r.output.find('\n'));
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<Desktop::Geometry> Desktop::geometry(const std::string& window_id) {
    Ran r = run_to_end("/usr/bin/xdotool", {"getwindowgeometry", "--shell", window_id}, environment(),
                       session_.home());
    if (!exited_with(r.status, 0)) return std::nullopt;
    std::map<std::string, int> v;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            v[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return Geometry{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
}

bool Desktop::xdotool(const std::vector<std::string>& args) {
    return exited_with(run_to_end("/usr/bin/xdotool", args, environment(), session_.home()).status, 0);
}

}  // namespace vintrel::testing
