// Benchmark: the page hands 256 MiB to save_download as a raw body; the dialog is answered through the
// dialog service's seam with a path in a temporary folder; the bytes go through the bridge, the
// dispatcher and the task to disk, once as a new file and once over the file of the round before. Beside
// it, dd writes the same number of bytes from /dev/zero: the floor of the whole call. The part after the
// dialog's answer (the bytes put in place and synced, the answer back in the page) is set beside `cp` of
// a file of the same bytes into the same folder followed by `sync` of the copy, as the save answers only
// once its bytes are on the disk: as a new file, over a file, and in place over a file with a second hard
// link (the file's own file system holding room for every byte first), beside cp over such a file, which
// writes in place too. Reports throughput and the program's peak resident memory (VmHWM) against its
// size before the first call, and the web process's peak during the calls against its size with the
// page's bytes made (the page API takes a copy of a large payload when the call starts). Needs a display
// (run it under xvfb-run). After the saves it times the copy the page API takes at the call beside a plain
// copy of the same bytes in the page, and how long the window's loop stands still while large JSON comes
// in. The folder is a new one in VINTREL_BENCH_DIR, or in /tmp, so that other file
// systems can be measured (btrfs, ntfs-3g).
//
//   bench-save-download [MiB] [rounds]
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/components/dialog.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/gui.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"

extern char** environ;

namespace fs = std::filesystem;
using shell::testing::eval_json;
using shell::testing::pump_until;

namespace {

long status_kib(const char* field, const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

// The web engine's page process: a child of this process.
std::string web_process() {
    for (auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) {
            std::string name;
            std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
            if (name.rfind("WebKitWebProc", 0) == 0) return pid;
        }
    }
    return {};
}

// The longest time the GUI thread's loop went without turning while it was watched: what a tray menu or
// a window would have waited for an answer.
class LoopWatch {
public:
    LoopWatch() { source_ = g_timeout_add(20, tick, this); }
    ~LoopWatch() { g_source_remove(source_); }
    double longest_gap_s() const { return longest_.count(); }

private:
    static gboolean tick(gpointer self) {
        auto* w = static_cast<LoopWatch*>(self);
        const auto now = std::chrono::steady_clock::now();
        w->longest_ = std::max(w->longest_, std::chrono::duration<double>(now - w->last_));
        w->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint source_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::chrono::duration<double> longest_{0};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the command under /usr/bin/time: seconds and the command's peak RSS in KiB. /usr/bin/time
// measures the command itself: a child of this process would carry this process's peak across exec.
std::pair<double, long> run_timed(const fs::path& peak_file, std::vector<std::string> command) {
    std::vector<std::string> args{"/usr/bin/time", "-o", peak_file.string(), "-f", "%M"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {0, 0};
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = 0;
    std::ifstream(peak_file) >> peak;
    return {s, peak};
}

std::pair<double, long> run_dd(const fs::path& out, int mib) {
    return run_timed(out.string() + ".peak", {"dd", "if=/dev/zero", "of=" + out.string(), "bs=1M",
                                              "count=" + std::to_string(mib), "status=none"});
}

}  // namespace

int main(int argc, char** argv) {
    const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* parent = std::getenv("VINTREL_BENCH_DIR");
    std::string tmpl = std::string(parent && *parent ? parent : "/tmp") + "/vintrel-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "no folder in %s\n", tmpl.c_str());
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path target = dir / "saved.bin";
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

    shell::Builder b;
    static std::chrono::steady_clock::time_point asked;
    static std::chrono::system_clock::time_point asked_wall;
    b.plugin(shell::components::make_dialog([target](const std::string&) {
        asked = std::chrono::steady_clock::now();
        asked_wall = std::chrono::system_clock::now();
        return std::optional(shell::components::SaveFileAnswer::path(target.string()));
    }));
    b.manage_ptr(std::make_shared<vintrel::Awake>());
    b.invoke_handler(vintrel::invoke_dispatch);
    shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
    context.permissions = vintrel::build_permission_tables();
    auto app = b.build(std::move(context));
    if (!app.ok()) {
        std::fprintf(stderr, "build: %s\n", app.error().c_str());
        return 1;
    }
    auto w = app->create_window(
        {.label = "main", .url = shell::WebviewUrl::app("index.html"), .title = "bench", .visible = true});
    if (!w.ok()) {
        std::fprintf(stderr, "window: %s\n", w.error().c_str());
        return 1;
    }
    if (!pump_until([&] {
            auto r = eval_json(*w, "typeof window.__SHELL__");
            return r.ok() && *r == "object";
        })) {
        std::fprintf(stderr, "the page never loaded\n");
        return 1;
    }
    // The bytes are made once in the page; every round sends the same buffer.
    const std::string make =
        "window.__buf = new Uint8Array(" + std::to_string(mib) +
        " * 1048576); for (let i = 0; i < __buf.length; i += 4096) __buf[i] = i & 255; return 1;";
    if (auto made = eval_json(*w, make, 120); !made.ok()) {
        std::fprintf(stderr, "the page could not make the bytes: %s\n", made.error().c_str());
        return 1;
    }
    pump_until([] { return false; }, 0.5);
    const long rss_before = status_kib("VmRSS");
    const std::string web = web_process();
    long web_before = 0;
    if (!web.empty()) {
        std::ofstream("/proc/" + web + "/clear_refs") << "5";  // resets its peak
        web_before = status_kib("VmRSS", web);
    }

    struct Saved {
        double call = 0, to_dialog = 0, after_dialog = 0;
    };
    // One call from the page: the whole call as the page timed it; the way to the dialog as this process
    // saw it; and from the dialog's answer to the moment the page had its answer, both on the wall clock
    // (the page's time origin plus its own clock), so that the page need not be looked at back to back.
    auto save_once = [&](int round) -> std::optional<Saved> {
        const auto sent = std::chrono::steady_clock::now();
        auto started =
            eval_json(*w,
                      "window.__done = undefined; const t0 = performance.now(); "
                      "__SHELL__.invoke('save_download', __buf, {headers: {'x-filename': 'b.bin'}})"
                      ".then(v => { const t = performance.now(); "
                      "window.__done = {ms: t - t0, at: performance.timeOrigin + t, v}; },"
                      " e => { window.__done = {err: String(e)}; }); return 1;",
                      120);
        if (!started.ok()) {
            std::fprintf(stderr, "round %d: %s\n", round, started.error().c_str());
            return std::nullopt;
        }
        nlohmann::json done;
        // Looked for every 5 ms, not back to back: a busy page and loop would take the processor from
        // the save being timed.
        auto looked = std::chrono::steady_clock::now();
        pump_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (now - looked < std::chrono::milliseconds(5)) return false;
                looked = now;
                auto d = eval_json(*w, "return window.__done === undefined ? null : window.__done;");
                if (d.ok() && !d->is_null()) done = *d;
                return !done.is_null();
            },
            300);
        if (!done.contains("ms") || fs::file_size(target) != static_cast<uintmax_t>(mib) * 1048576) {
            std::fprintf(stderr, "round %d failed: %s\n", round, done.dump().c_str());
            return std::nullopt;
        }
        return Saved{done["ms"].get<double>() / 1000.0, std::chrono::duration<double>(asked - sent).count(),
                     done["at"].get<double>() / 1000.0 -
                         std::chrono::duration<double>(asked_wall.time_since_epoch()).count()};
    };

    // The source of cp: the same bytes in a file of the folder the save writes to.
    const fs::path source = dir / "source.bin";
    {
        std::string block(1048576, '\0');
        for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i & 255);
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Every step is timed with none of the bench's own bytes still waiting to be written out: the disk's
    // writing back of a file made before would be charged to whichever step runs meanwhile.
    const auto settle = [&] {
        const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            ::syncfs(d);
            ::close(d);
        }
    };
    settle();

    std::vector<double> ours, floor, to_native, after_new, after_over, after_linked, cp_new, cp_over,
        cp_linked;
    long dd_peak = 0;
    const fs::path copy = dir / "cp.bin";
    // cp writes the bytes, as the save does: on a file system with clones (btrfs, XFS) it would share the
    // source's blocks instead and write nothing.
    auto cp = [&] {
        return run_timed(dir / "cp.peak", {"/bin/sh", "-c", "cp --reflink=never \"$0\" \"$1\" && sync \"$1\"",
                                           source.string(), copy.string()})
            .first;
    };
    for (int r = 0; r < rounds; ++r) {
        fs::remove(target);
        auto fresh = save_once(r);
        auto over = fresh ? save_once(r) : std::nullopt;
        // A second name: the save writes the file itself.
        fs::remove(dir / "second.bin");
        if (over) fs::create_hard_link(target, dir / "second.bin");
        auto linked = over ? save_once(r) : std::nullopt;
        fs::remove(dir / "second.bin");
        if (!linked) return 1;
        ours.push_back(fresh->call);
        to_native.push_back(fresh->to_dialog);
        after_new.push_back(fresh->after_dialog);
        after_over.push_back(over->after_dialog);
        after_linked.push_back(linked->after_dialog);
        fs::remove(copy);
        cp_new.push_back(cp());
        cp_over.push_back(cp());
        fs::create_hard_link(copy, dir / "cp-second.bin");
        cp_linked.push_back(cp());
        fs::remove(dir / "cp-second.bin");
        auto [secs, peak] = run_dd(dir / "dd.bin", mib);
        floor.push_back(secs);
        dd_peak = std::max(dd_peak, peak);
        // dd's bytes are not synced: gone before they reach the disk during the next round's save.
        fs::remove(dir / "dd.bin");
        settle();
    }
    if (rounds > 0) {
        const long hwm = status_kib("VmHWM");
        const long web_hwm = web.empty() ? 0 : status_kib("VmHWM", web);
        const double m_ours = median(ours), m_floor = median(floor);
        std::printf("save_download %d MiB, %d rounds (median)\n", mib, rounds);
        std::printf("  page -> disk : %8.3f s  %8.1f MiB/s\n", m_ours, mib / m_ours);
        std::printf("    of which page -> dialog asked %.3f s\n", median(to_native));
        std::printf("  dd (floor)   : %8.3f s  %8.1f MiB/s\n", m_floor, mib / m_floor);
        std::printf("  ratio        : %8.2f x the floor's time\n", m_ours / m_floor);
        std::printf(
            "  dialog answer -> page saw the answer, beside cp of the same bytes into the same folder and a "
            "sync "
            "of the copy:\n");
        const double n = median(after_new), o = median(after_over), cn = median(cp_new), co = median(cp_over);
        std::printf(
            "    as a new file   %8.3f s   cp+sync to a new file   %8.3f s  %5.2f x  (goal <= 1.50)\n", n, cn,
            n / cn);
        std::printf(
            "    over a file     %8.3f s   cp+sync over a file     %8.3f s  %5.2f x  (goal <= 1.50)\n", o, co,
            o / co);
        const double l = median(after_linked), cl = median(cp_linked);
        std::printf("    in place (2 links) %5.3f s   cp+sync over it         %8.3f s  %5.2f x\n", l, cl,
                    l / cl);
        std::printf(
            "  program peak RSS %ld MiB (before the first call %ld MiB, growth %ld MiB = %.2f x the file)\n",
            hwm / 1024, rss_before / 1024, (hwm - rss_before) / 1024,
            static_cast<double>(hwm - rss_before) / 1024.0 / mib);
        if (web.empty())
            std::printf("  web process not found\n");
        else
            std::printf(
                "  web process peak RSS %ld MiB (with the page's bytes made %ld MiB, growth %ld MiB = %.2f x "
                "the "
                "file)\n",
                web_hwm / 1024, web_before / 1024, (web_hwm - web_before) / 1024,
                static_cast<double>(web_hwm - web_before) / 1024.0 / mib);
        std::printf("  dd peak RSS %ld MiB\n", dd_peak / 1024);
    }

    // The copy the page API takes of the payload when invoke() is called, beside a plain copy of the same
    // bytes in the page: new Uint8Array(view) and slice(). The call names a command no page may call, so
    // the program refuses it at its first part and nothing more crosses; invoke() returns once the copy
    // is made and the first part is handed to fetch. The same call with 8 MiB and one byte (a copy of that
    // size and the same first part) times what invoke() does beside the copy, so the copy alone is the
    // difference. Each copy is given back at once (as the page API does when its call settles), so the
    // collector's work lands in no timed step; the order of the steps turns round from round to round.
    const std::vector<std::string> steps{"invoke", "first_part", "construct", "slice"};
    std::map<std::string, std::vector<double>> copy_ms;
    if (!eval_json(*w, "window.__small = new Uint8Array(8 * 1048576 + 1); return 1;").ok()) return 1;
    for (int r = 0; r < 12; ++r) {
        auto started = eval_json(
            *w,
            "window.__copied = undefined; const src = window.__buf; const out = {}; const calls = []; "
            "const steps = [['invoke', () => { calls.push(__SHELL__.invoke('no_command_of_this_page', src)); "
            "}], "
            "['first_part', () => { calls.push(__SHELL__.invoke('no_command_of_this_page', __small)); }], "
            "['construct', () => { out.c = new Uint8Array(src); }], ['slice', () => { out.d = src.slice(); "
            "}]]; "
            "for (let k = 0; k < 4; k++) { const [name, step] = steps[(k + " +
                std::to_string(r) +
                ") % 4]; const t = performance.now(); step(); out[name] = performance.now() - t; } "
                "for (const v of [out.c, out.d]) if (v.buffer.transfer) v.buffer.transfer(0); "
                "Promise.allSettled(calls).then(() => { delete out.c; delete out.d; window.__copied = out; "
                "}); "
                "return 1;",
            120);
        nlohmann::json copied;
        pump_until(
            [&] {
                auto d = eval_json(*w, "return window.__copied === undefined ? null : window.__copied;");
                if (d.ok() && !d->is_null()) copied = *d;
                return !copied.is_null();
            },
            120);
        if (!started.ok() || !copied.contains("invoke")) {
            std::fprintf(stderr, "copy round %d failed: %s\n", r, copied.dump().c_str());
            break;
        }
        for (const auto& step : steps) copy_ms[step].push_back(copied[step].get<double>());
    }
    // The fastest round beside the median: where a machine is loaded, the kernel's faulting in of fresh
    // pages for a copy's memory (a copy can also land in memory given back before) swings from round to
    // round by more than the copy itself costs.
    if (!copy_ms["invoke"].empty()) {
        const auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
        const double i = median(copy_ms["invoke"]), il = least(copy_ms["invoke"]);
        const double f = median(copy_ms["first_part"]), fl = least(copy_ms["first_part"]);
        std::printf("the copy at the call, %d MiB, %zu rounds (median, fastest)\n", mib,
                    copy_ms["invoke"].size());
        std::printf("  invoke() returns          %8.1f ms %8.1f ms\n", i, il);
        std::printf("  of which beside the copy  %8.1f ms %8.1f ms  (invoke() of 8 MiB and a byte)\n", f, fl);
        std::printf("  the copy alone            %8.1f ms %8.1f ms\n", i - f, il - fl);
        for (const char* name : {"construct", "slice"}) {
            const double c = median(copy_ms[name]), cl = least(copy_ms[name]);
            std::printf("  %-24s  %8.1f ms %8.1f ms  the copy %5.2f x, %5.2f x\n",
                        std::string(name) == "construct" ? "new Uint8Array(view)" : "view.slice()", c, cl,
                        (i - f) / c, (il - fl) / cl);
        }
    }

    // The window's loop while the program takes in large JSON: a byte array past its bound that a page
    // sends itself with the invoke key (refused without reading past the bound or parsing it), and a
    // 24 MiB array-form save just within the bound (read a turn at a time and parsed on a worker). The
    // bodies are made before the watch starts.
    const struct {
        const char* name;
        std::string make_js, call_js;
    } json_calls[] = {
        {"a forged 34 MiB byte array, refused",
         "window.__body = '[' + '7,'.repeat(17 << 20) + '7]'; __body.charCodeAt(7);",
         "fetch('ipc://localhost/save_download', {method: 'POST', body: __body, headers: "
         "{'X-Shell-Invoke-Key': " +
             nlohmann::json(app->invoke_key()).dump() +
             ", 'Content-Type': 'application/json'}}).then(r => r.json())"},
        {"a 24 MiB array-form save", "window.__body = Array.from({length: 12 << 20}, (_, i) => i % 10);",
         "__SHELL__.invoke('save_download', __body)"},
    };
    std::printf("the window's loop while JSON comes in (longest stand-still, of 3)\n");
    for (const auto& c : json_calls) {
        double longest = 0;
        for (int r = 0; r < 3; ++r) {
            if (!eval_json(*w, c.make_js + " return 1;", 120).ok()) break;
            LoopWatch loop;
            if (!eval_json(*w,
                           "window.__json = undefined; " + c.call_js +
                               ".then(v => { window.__json = 1; }, e => { window.__json = 1; }); return 1;")
                     .ok())
                break;
            pump_until([&] { return eval_json(*w, "return window.__json === 1;").value_or(false) == true; },
                       120);
            longest = std::max(longest, loop.longest_gap_s());
        }
        std::printf("  %-38s %8.3f s\n", c.name, longest);
    }
    fs::remove_all(dir);
    std::fflush(stdout);
    _exit(0);
}
