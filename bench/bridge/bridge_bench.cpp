// The page -> native -> page call path, measured in one run with the real shell and a real web view:
//   1. round trip of a small JSON command, 1,000 sequential calls: median and 99th percentile, against
//      the floor: the same call to a bare custom URI scheme handler of the same web view that answers at
//      once (what the web engine alone costs), in interleaved blocks so that both see the same machine;
//   2. a 64 MiB raw-body call against a fetch() POST of the same bytes to a loopback HTTP server from the
//      same page: throughput of each, and the peak memory growth of every process involved.
// Run under a display and a session bus (tools/bench.sh does that). Prints a table; never fails on a goal.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/base/glib.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/gui.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int ROUND_TRIPS = 1000;
constexpr int BLOCK = 10;  // calls of one kind in a row
constexpr size_t RAW_BYTES = 64u << 20;
constexpr int RAW_REPEATS = 5;

const char* PAGE = R"HTML(<!doctype html><html><body><script>
const RAW = new Uint8Array(%RAW%);
for (let i = 0; i < RAW.length; i += 4096) RAW[i] = i & 255;
async function report(v) { await __SHELL__.invoke('report', v); }
function floorCall(payload) {
  return fetch('floor://localhost/ping', {method: 'POST', body: JSON.stringify(payload),
      headers: {'Content-Type': 'application/json'}}).then(r => r.text()).then(JSON.parse);
}
window.roundTrips = async function (n, block) {
  for (let b = 0; b < n; b += block) {
    for (let i = b; i < b + block; i++) await __SHELL__.invoke('ping', {n: i});
    for (let i = b; i < b + block; i++) await floorCall({n: i});
  }
  await report({done: n});
};
window.rawCall = async function () {
  const t = performance.now();
  const r = await __SHELL__.invoke('sink', RAW, {headers: {'x-filename': 'bench.bin'}});
  await report({ms: performance.now() - t, size: r.size});
};
window.fetchPost = async function (url) {
  const t = performance.now();
  const r = await (await fetch(url, {method: 'POST', body: RAW})).json();
  await report({ms: performance.now() - t, size: r.size});
};
</script></body></html>)HTML";

struct Shared {
    std::mutex mu;
    std::optional<json> report;
    // Arrival of each round-trip call at native code: true for the shell, false for the floor.
    std::vector<std::pair<bool, Clock::time_point>> pings;
    size_t last_sink = 0;
};
Shared shared;

// A loopback HTTP/1.1 server that reads and discards request bodies and answers their size. Only as much
// HTTP as a fetch() POST needs.
class DiscardServer {
public:
    DiscardServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] { serve(c); }).detach();
            }
        }).detach();
    }
    int port() const { return port_; }

private:
    static void serve(int c) {
        std::vector<char> buf(1 << 20);
        std::string head;
        for (;;) {
            size_t end;
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = read(c, buf.data(), buf.size());
                if (n <= 0) {
                    close(c);
                    return;
                }
                head.append(buf.data(), static_cast<size_t>(n));
            }
            std::string lower = head.substr(0, end);
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            size_t length = 0;
            if (auto p = lower.find("content-length:"); p != std::string::npos)
                length = std::stoull(lower.substr(p + 15));
            const bool options = lower.rfind("options", 0) == 0;
            size_t have = head.size() - end - 4;
            std::string rest = have > length ? head.substr(end + 4 + length) : std::string();
            size_t got = std::min(have, length);
            while (got < length) {
                ssize_t n = read(c, buf.data(), std::min(buf.size(), length - got));
                if (n <= 0) {
                    close(c);
                    return;
                }
                got += static_cast<size_t>(n);
            }
            head = rest;
            std::string body = "{\"size\":" + std::to_string(length) + "}";
            std::string resp = std::string("HTTP/1.1 ") + (options ? "204 No Content" : "200 OK") +
                               "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST\r\n"
                               "Access-Control-Allow-Headers: *\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(options ? 0 : body.size()) + "\r\n\r\n" + (options ? "" : body);
            if (write(c, resp.data(), resp.size()) < 0) {
                close(c);
                return;
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
};

// Peak memory of this process and of the web engine's processes it started.
std::vector<int> process_tree() {
    std::vector<int> pids{getpid()};
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    return pids;
}

long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

std::string process_name(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct MemoryWatch {
    std::vector<int> pids = process_tree();
    std::vector<long> base;
    MemoryWatch() {
        for (int pid : pids) {
            std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // resets the peak
            base.push_back(status_kib(pid, "VmRSS:"));
        }
    }
    // Peak growth per process in MiB.
    std::vector<std::pair<std::string, double>> growth() const {
        std::vector<std::pair<std::string, double>> out;
        for (size_t i = 0; i < pids.size(); ++i)
            out.emplace_back(process_name(pids[i]), (status_kib(pids[i], "VmHWM:") - base[i]) / 1024.0);
        return out;
    }
};

json run_phase(const shell::Window& w, const std::string& script) {
    {
        std::lock_guard l(shared.mu);
        shared.report.reset();
    }
    (void)w.eval(script);
    // Block in the loop as the program's own loop does; a polling pump would add its sleeps to every trip.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
        {
            std::lock_guard l(shared.mu);
            if (shared.report) break;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "the page did not report for %s\n", script.c_str());
            std::exit(1);
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    std::lock_guard l(shared.mu);
    return *shared.report;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The floor of a page call: a custom URI scheme handler that answers on the spot, as little as WebKitGTK
// allows.
void floor_request(WebKitURISchemeRequest* req, gpointer) {
    {
        std::lock_guard l(shared.mu);
        shared.pings.emplace_back(false, Clock::now());
    }
    static const char body[] = "{\"pong\":0}";
    shell::glib::Object<GInputStream> stream(
        g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr));
    shell::glib::Object<WebKitURISchemeResponse> resp(
        webkit_uri_scheme_response_new(stream.get(), sizeof body - 1));
    webkit_uri_scheme_response_set_content_type(resp.get(), "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

// Times between consecutive arrivals of one kind within a block: one whole page -> native -> page trip.
std::vector<double> trips_of(const std::vector<std::pair<bool, Clock::time_point>>& pings, bool kind) {
    std::vector<double> out;
    for (size_t i = 1; i < pings.size(); ++i)
        if (pings[i].first == kind && pings[i - 1].first == kind)
            out.push_back(
                std::chrono::duration<double, std::milli>(pings[i].second - pings[i - 1].second).count());
    return out;
}

}  // namespace

int main() {
    std::string page = PAGE;
    page.replace(page.find("%RAW%"), 5, std::to_string(RAW_BYTES));
    std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(page.size()));
    size_t csize = compressed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const uint8_t*>(page.data()), &csize, compressed.data());
    static shell::AssetEntry entry{"/index.html", "text/html", compressed.data(), csize, page.size()};

    shell::Builder builder;
    builder.invoke_handler([](shell::App&, shell::CommandCall& call) {
        if (call.command == "ping") {
            {
                std::lock_guard l(shared.mu);
                shared.pings.emplace_back(true, Clock::now());
            }
            call.responder->resolve(json{{"pong", call.json()["n"]}});
        } else if (call.command == "sink") {
            const auto size =
                call.payload.index() == 2 ? std::get<2>(call.payload)->size() : call.raw().size();
            call.responder->resolve(json{{"size", size}});
        } else if (call.command == "report") {
            std::lock_guard l(shared.mu);
            shared.report = call.json();
            call.responder->resolve(nullptr);
        } else {
            return false;
        }
        return true;
    });
    shell::AppContext context;
    context.config.identifier = "org.example.bridgebench";
    context.config.product_name = "BridgeBench";
    context.assets = shell::AssetTable(std::span<const shell::AssetEntry>(&entry, 1));
    auto app = builder.build(std::move(context));
    if (!app.ok()) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    {
        WebKitWebContext* web = webkit_web_context_get_default();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
        webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
        webkit_web_context_register_uri_scheme(web, "floor", floor_request, nullptr, nullptr);
    }
    auto w = app->create_window(
        {.label = "main", .url = shell::WebviewUrl::app("index.html"), .width = 800, .height = 600});
    if (!w.ok()) return 1;
    shell::testing::pump_until([&] {
        auto r = shell::testing::eval_json(*w, "typeof window.rawCall === 'function'", 0.5);
        return r.ok() && *r == true;
    });
    DiscardServer server;
    const std::string fetch_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";

    // Warm both paths once.
    run_phase(*w, "roundTrips(100, " + std::to_string(BLOCK) + ")");
    run_phase(*w, "rawCall()");
    run_phase(*w, "fetchPost('" + fetch_url + "')");

    // 1. Round trips. Each call reaches native code right after the page got the previous answer, so the
    // time between two arrivals of one kind is one whole trip (with a steady clock in native code; the
    // page's clock is too coarse for it).
    {
        std::lock_guard l(shared.mu);
        shared.pings.clear();
    }
    run_phase(*w, "roundTrips(" + std::to_string(ROUND_TRIPS) + ", " + std::to_string(BLOCK) + ")");
    std::vector<double> trips = trips_of(shared.pings, true), floor_trips = trips_of(shared.pings, false);

    // 2. 64 MiB: alternate the two paths so that both see the same machine state.
    std::vector<double> raw_ms, fetch_ms;
    std::vector<std::pair<std::string, double>> raw_mem, fetch_mem;
    auto keep_max = [](auto& into, const auto& from) {
        if (into.empty()) into = from;
        for (size_t i = 0; i < from.size() && i < into.size(); ++i)
            into[i].second = std::max(into[i].second, from[i].second);
    };
    for (int i = 0; i < RAW_REPEATS; ++i) {
        {
            MemoryWatch m;
            json r = run_phase(*w, "rawCall()");
            raw_ms.push_back(r["ms"].get<double>());
            if (r["size"] != RAW_BYTES)
                std::fprintf(stderr, "raw call answered size %s\n", r["size"].dump().c_str());
            keep_max(raw_mem, m.growth());
        }
        {
            MemoryWatch m;
            json r = run_phase(*w, "fetchPost('" + fetch_url + "')");
            fetch_ms.push_back(r["ms"].get<double>());
            keep_max(fetch_mem, m.growth());
        }
    }
    const double mib = RAW_BYTES / 1048576.0;
    const double raw_tp = mib / (median(raw_ms) / 1000), fetch_tp = mib / (median(fetch_ms) / 1000);
    double raw_ui_peak = raw_mem.empty() ? 0 : raw_mem[0].second;

    std::printf("%-44s %12s %12s %8s  %s\n", "bridge", "shell", "reference", "ratio", "goal");
    std::printf("%-44s %10.3fms %10.3fms %8.2f  %s\n", "round trip, 1,000 small JSON calls: median",
                median(trips), median(floor_trips), median(trips) / median(floor_trips), "<= 1.10");
    std::printf("%-44s %10.3fms %10.3fms %8.2f\n", "round trip: 99th percentile", percentile(trips, 0.99),
                percentile(floor_trips, 0.99), percentile(trips, 0.99) / percentile(floor_trips, 0.99));
    std::printf("%-44s %8.0fMiB/s %8.0fMiB/s %8.2f  %s\n", "64 MiB raw body vs fetch() to loopback HTTP",
                raw_tp, fetch_tp, raw_tp / fetch_tp, ">= 1.00");
    std::printf("%-44s %9.0fMiB %12s %8.2f  %s\n", "64 MiB raw body: peak growth, program process",
                raw_ui_peak, "-", raw_ui_peak / mib, "< 2.50 x payload");
    std::printf("peak growth per process during one call (MiB):\n");
    for (size_t i = 0; i < raw_mem.size(); ++i)
        std::printf("  %-24s raw call %8.1f   fetch %8.1f\n", raw_mem[i].first.c_str(), raw_mem[i].second,
                    i < fetch_mem.size() ? fetch_mem[i].second : 0.0);
    std::fflush(stdout);
    std::_Exit(0);
}
