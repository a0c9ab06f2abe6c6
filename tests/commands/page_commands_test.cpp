// The page commands end to end: a page served over http from 127.0.0.1 in window "main" calls the
// program's commands through the page API, past the program's real permission tables and dispatcher,
// with the real dialog and notification components. Notifications reach a notification server double
// on a private session bus; links reach a stand-in xdg-open; the save dialog is answered through the
// dialog service's seam, and once as a person would, with keys in the test display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <set>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "manifest/acl/acl_data.hpp"
#include "manifest/context.hpp"
#include "shell/base/glib.hpp"
#include "shell/components/dialog.hpp"
#include "shell/components/notification.hpp"
#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/testing/files.hpp"
#include "shell/core/testing/gui.hpp"
#include "shell/core/upload.hpp"
#include "shell/http/testing/loopback_server.hpp"
#include "src/awake/awake.hpp"
#include "src/commands/dispatch.hpp"
#include "tests/testing/program.hpp"

// From gdk/gdkx.h, whose X11 macros clash with GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::components::SaveFileAnswer;
using shell::testing::eval_json;
using shell::testing::pump_until;

// The dialog seam: answers queued by a test, or the proposed name in a folder the test sets, or the native
// dialog when neither is there.
struct DialogSeam {
    std::mutex mu;
    std::deque<SaveFileAnswer> answers;
    std::optional<fs::path> save_into;
    std::vector<std::string> presets;
    void queue(SaveFileAnswer a) {
        std::lock_guard l(mu);
        answers.push_back(std::move(a));
    }
    std::vector<std::string> take_presets() {
        std::lock_guard l(mu);
        return std::exchange(presets, {});
    }
};
DialogSeam seam;

struct World {
    vintrel::testing::TempDir home;
    // Large bodies wait in files under the cache folder only where it lies on a disk: it is put on one
    // where the machine has one, so that those files are seen.
    std::optional<shell::testing::TempDir> disk;
    fs::path cache;
    std::optional<vintrel::testing::PrivateBus> bus{std::in_place};
    vintrel::testing::Process notifier;
    std::unique_ptr<shell::testing::LoopbackServer> site;
    std::optional<shell::App> app;
    std::optional<shell::Window> main;
    fs::path config_dir() const { return home.path() / "config" / "com.vintrel.desktop"; }
    fs::path notify_record() const { return home.path() / "notifications.jsonl"; }
    fs::path opener_record() const { return home.path() / "opened.txt"; }
};
World* world = nullptr;

// The window's words on the page it shows in place of a page whose process keeps ending.
constexpr const char* STOPPED_PAGE_ADVICE = "To bring the page back, <choose> it again.";

class PageEnv : public ::testing::Environment {
public:
    void SetUp() override {
        world = new World();
        const fs::path home = world->home.path();
        fs::create_directories(home / "bin");
        fs::create_directories(home / "work");
        std::ofstream(home / "bin" / "xdg-open")
            << "#!/bin/sh\necho \"$#|$1\" >> '" << world->opener_record().string() << "'\n";
        fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
        setenv("PATH", ((home / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        if (auto folder = shell::testing::disk_folder()) world->disk.emplace(*folder);
        world->cache = world->disk ? world->disk->path : home / "cache";
        setenv("XDG_CACHE_HOME", world->cache.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", world->bus->address().c_str(), 1);
        // The native save dialog starts in the working folder.
        ASSERT_EQ(chdir((home / "work").c_str()), 0);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        world->notifier =
            vintrel::testing::start_process(NOTIFY_DOUBLE, {world->notify_record().string()}, env, home);
        ASSERT_TRUE(vintrel::testing::eventually([] {
            return world->notifier.output().find("ready") != std::string::npos;
        })) << world->notifier.output();

        world->site = std::make_unique<shell::testing::LoopbackServer>([](auto& c) {
            // A link answered with nothing leaves the page where it is; /moved redirects.
            if (c.target() == "/nothing") {
                c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                return;
            }
            if (c.target() == "/moved") {
                c.send(
                    "HTTP/1.1 302 Found\r\nLocation: /?redirected\r\nConnection: close\r\n"
                    "Content-Length: 0\r\n\r\n");
                return;
            }
            const std::string page = "<!doctype html><title>web interface</title><body>recordings</body>";
            c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(page.size()) + "\r\n\r\n" + page);
        });

        shell::Builder b;
        b.plugin(shell::components::make_dialog([](const std::string& preset)
                                                    -> std::optional<SaveFileAnswer> {
             std::lock_guard l(seam.mu);
             seam.presets.push_back(preset);
             if (seam.answers.empty() && seam.save_into)
                 return SaveFileAnswer::path((*seam.save_into / preset).string());
             if (seam.answers.empty()) return std::nullopt;
             SaveFileAnswer a = std::move(seam.answers.front());
             seam.answers.pop_front();
             return a;
         })).plugin(shell::components::make_notification());
        b.manage_ptr(std::make_shared<vintrel::Awake>());
        b.invoke_handler(vintrel::invoke_dispatch);
        shell::AppContext context = vintrel::build_app_context(vintrel::embedded_assets());
        context.permissions = vintrel::build_permission_tables();
        context.byte_array_commands = vintrel::byte_array_commands();
        auto built = b.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        world->app.emplace(*built);
        auto w = world->app->create_window({.label = "main",
                                            .url = shell::WebviewUrl::external(world->site->base() + "/"),
                                            .title = "Vintrel",
                                            .width = 640,
                                            .height = 400,
                                            .visible = true,
                                            .stopped_page_advice = STOPPED_PAGE_ADVICE});
        ASSERT_TRUE(w.ok()) << w.error();
        world->main.emplace(*w);
        ASSERT_TRUE(pump_until([] {
            auto r = eval_json(*world->main, "document.title + '|' + typeof window.__SHELL__", 2);
            return r.ok() && *r == "web interface|object";
        })) << "the served page never loaded";
    }
    // The application lives until the process ends; the helpers outside it must not outlive the test.
    void TearDown() override {
        world->notifier.signal(SIGKILL);
        world->notifier.wait(std::chrono::seconds(10));
        world->site.reset();
        // GLib's shared session connection ends the process with SIGTERM when its bus goes away.
        if (shell::glib::Object<GDBusConnection> c{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)})
            g_dbus_connection_set_exit_on_close(c.get(), FALSE);
        world->bus.reset();
        world->disk.reset();  // outside the test's home folder: removed here, not left in the build tree
    }
};
const auto* page_env = ::testing::AddGlobalTestEnvironment(new PageEnv);

// Runs a page expression that yields a promise; {"ok": value} or {"err": text}. Making the promise may
// take the page up to `start_seconds`.
json page_call(const std::string& promise_js, double start_seconds = 10) {
    auto started = eval_json(*world->main,
                             "window.__out = undefined; " + promise_js +
                                 ".then(v => { window.__out = {ok: v === undefined ? null : v}; },"
                                 " e => { window.__out = {err: e}; }); return 1;",
                             start_seconds);
    if (!started.ok()) return {{"script", started.error()}};
    json out;
    const bool done = pump_until(
        [&] {
            auto r = eval_json(*world->main, "return window.__out === undefined ? null : window.__out;");
            if (r.ok() && !r->is_null()) out = *r;
            return !out.is_null();
        },
        60);
    return done ? out : json{{"timeout", promise_js}};
}

json invoke(const std::string& cmd, const std::string& payload_js = "{}",
            const std::string& headers_js = "{}") {
    return page_call("__SHELL__.invoke(" + json(cmd).dump() + ", " + payload_js +
                     ", {headers: " + headers_js + "})");
}

json ok(json v) { return {{"ok", std::move(v)}}; }
json rejected(std::string text) { return {{"err", std::move(text)}}; }

// Where large bodies are held while they arrive and until the dialog is answered.
fs::path uploads_folder() { return world->cache / "com.vintrel.desktop" / "uploads"; }

// True when no upload is unfinished and no file of one is left, named or held open by this process.
bool nothing_held() {
    if (shell::unfinished_uploads() != 0) return false;
    const std::string prefix = uploads_folder().string() + "/";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind(prefix, 0) == 0) return false;
    }
    return !fs::exists(uploads_folder()) || fs::is_empty(uploads_folder());
}

// window.__fill(view, seed) fills a view with bytes whose every MiB differs, so that a part written at the
// wrong place shows; a seed makes the bytes of several calls differ.
const char* FILL_JS =
    "window.__fill = (v, seed = 0) => { for (let i = 0; i < v.length; i++) v[i] = ((i * 31) ^ (i >> 20) ^ "
    "seed) & 255; return v; };";

// Makes window.NAME a Uint8Array of `bytes` filled by __fill.
void make_page_bytes(const std::string& name, size_t bytes) {
    ASSERT_EQ(eval_json(*world->main,
                        std::string(FILL_JS) + "window." + name + " = __fill(new Uint8Array(" +
                            std::to_string(bytes) + ")); return 1;",
                        120)
                  .value_or(nullptr),
              1);
}

// Whether the file holds exactly what __fill made with the seed.
bool holds_page_bytes(const fs::path& file, size_t bytes, unsigned seed = 0) {
    std::ifstream in(file, std::ios::binary);
    if (fs::file_size(file) != bytes) return false;
    std::vector<char> chunk(1 << 20);
    for (size_t at = 0; at < bytes; at += chunk.size()) {
        const size_t n = std::min(chunk.size(), bytes - at);
        if (!in.read(chunk.data(), static_cast<std::streamsize>(n))) return false;
        for (size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(chunk[i]) != (((at + i) * 31) ^ ((at + i) >> 20) ^ seed) % 256)
                return false;
    }
    return true;
}

std::vector<json> notifications() {
    std::vector<json> out;
    std::istringstream in(vintrel::testing::read_text(world->notify_record()));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
}

TEST(Dispatcher, NamesThatAreNotExactlyACommandAreReleasedUnanswered) {
    for (std::string name : {"OPEN_URL", "open_url ", "open", "save_downloads", "Get_keep_awake", ""}) {
        bool answered = false;
        shell::CommandCall call;
        call.command = name;
        call.payload = json{{"url", "https://example.com/"}};
        call.responder = std::make_shared<shell::Responder>([&](bool, std::string) { answered = true; });
        EXPECT_FALSE(vintrel::invoke_dispatch(*world->app, call)) << name;
        EXPECT_FALSE(answered) << name;
    }
}

TEST(LinkCommands, OpenUrlIsRefusedBeforeDispatchAndRevealFileReachesTheOpener) {
    EXPECT_EQ(invoke("open_url", "{url: 'https://example.com/'}"),
              rejected("Command open_url not allowed by ACL"));

    const fs::path rec = world->home.path() / "rec";
    fs::create_directories(rec / "cam1");
    std::ofstream(rec / "cam1" / "a.mp4") << "x";
    EXPECT_EQ(
        invoke("reveal_file", "{rel: 'cam1/a.mp4'}"),
        rejected(
            "invalid args `root` for command `reveal_file`: command reveal_file missing required key root"));
    EXPECT_EQ(invoke("reveal_file", "{root: " + json(rec.string()).dump() + ", rel: '../../etc/passwd'}"),
              rejected("the recording file was not found on this computer"));
    EXPECT_EQ(invoke("reveal_file", "{root: " + json(rec.string()).dump() + ", rel: 'cam1/a.mp4'}"),
              ok(nullptr));
    ASSERT_TRUE(pump_until([] { return !vintrel::testing::read_text(world->opener_record()).empty(); }, 10));
    // Only the reveal reached the opener, with the folder as its one argument.
    EXPECT_EQ(vintrel::testing::read_text(world->opener_record()),
              "1|" + fs::canonical(rec / "cam1").string() + "\n");
}

// A NUL would end the text where it becomes a C string: reveal_file would open /etc for the root below.
TEST(LinkCommands, ATextArgumentHoldingANulIsRefusedAndOpensNothing) {
    const fs::path rec = world->home.path() / "rec-nul";
    fs::create_directories(rec / "cam1");
    std::ofstream(rec / "cam1" / "a.mp4") << "x";
    const std::string before = vintrel::testing::read_text(world->opener_record());
    const struct {
        std::string args_js, key, value;
    } cases[] = {
        {"{root: '/etc\\u0000/not-the-recordings', rel: 'passwd'}", "root", R"("/etc\0/not-the-recordings")"},
        {"{root: " + json(rec.string()).dump() + ", rel: 'cam1\\u0000/../../a.mp4'}", "rel",
         R"("cam1\0/../../a.mp4")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invoke("reveal_file", c.args_js),
                  rejected("invalid args `" + c.key + "` for command `reveal_file`: invalid value: string " +
                           c.value + ", expected a string without NUL characters"))
            << c.key;
    EXPECT_EQ(invoke("notify_show", "{title: 'a', body: 'b', link: '#/x\\u0000y'}"),
              rejected("invalid args `link` for command `notify_show`: invalid value: string \"#/x\\0y\", "
                       "expected a string without NUL characters"));
    // A reveal that is carried out, so that the opener's record shows whether anything ran before it.
    EXPECT_EQ(invoke("reveal_file", "{root: " + json(rec.string()).dump() + ", rel: 'cam1/a.mp4'}"),
              ok(nullptr));
    const std::string expected = before + "1|" + fs::canonical(rec / "cam1").string() + "\n";
    ASSERT_TRUE(pump_until(
        [&] { return vintrel::testing::read_text(world->opener_record()).size() >= expected.size(); }, 10));
    EXPECT_EQ(vintrel::testing::read_text(world->opener_record()), expected);
}

TEST(KeepAwake, StoredInTheSettingsFileWhileTheFlagStaysOff) {
    const fs::path file = world->config_dir() / "settings.json";
    fs::remove_all(world->config_dir());
    EXPECT_EQ(invoke("get_keep_awake"), ok(false));
    EXPECT_EQ(invoke("set_keep_awake", "{on: 'true'}"),
              rejected("invalid args `on` for command `set_keep_awake`: invalid type: string \"true\", "
                       "expected a boolean"));
    EXPECT_EQ(
        invoke("set_keep_awake", "new Uint8Array([1])"),
        rejected(
            "invalid args `on` for command `set_keep_awake`: command set_keep_awake expected a value for "
            "key on but the IPC call used a bytes payload"));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(invoke("set_keep_awake", "{on: true}"), ok(nullptr));
    EXPECT_EQ(vintrel::testing::read_text(file), "{\n  \"port\": 0,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(invoke("get_keep_awake"), ok(true));
    EXPECT_FALSE(world->app->state<vintrel::Awake>()->active);

    std::ofstream(file) << R"({"port": 9000, "extra": [1, {"a": null}], "keep_awake": true})";
    EXPECT_EQ(invoke("set_keep_awake", "{on: false}"), ok(nullptr));
    EXPECT_EQ(vintrel::testing::read_text(file),
              "{\n  \"port\": 9000,\n  \"keep_awake\": false,\n  \"extra\": [1, {\"a\": null}]\n}");

    // A file the program cannot read is left as it is, and the call says why.
    std::ofstream(file) << "not json";
    EXPECT_EQ(invoke("get_keep_awake"), ok(false));
    EXPECT_EQ(invoke("set_keep_awake", "{on: true}"),
              rejected("cannot read the settings in " + file.string() +
                       ": not valid settings at line 1, column 1"));
    EXPECT_EQ(vintrel::testing::read_text(file), "not json");
    fs::remove(file);

    // A regular file where the config folder belongs: the system's error, nothing changed.
    fs::remove_all(world->config_dir());
    std::ofstream(world->config_dir()) << "in the way";
    json r = invoke("set_keep_awake", "{on: true}");
    ASSERT_TRUE(r.contains("err")) << r;
    EXPECT_NE(r["err"].get<std::string>().find("(os error "), std::string::npos) << r;
    EXPECT_EQ(vintrel::testing::read_text(world->config_dir()), "in the way");
    fs::remove(world->config_dir());
}

TEST(SaveDownload, BytesFromThePageLandAtTheChosenPath) {
    const fs::path dir = world->home.path() / "saves";
    fs::create_directories(dir);
    // 1 MiB and 7 bytes of every value, as raw bytes.
    const std::string big_js =
        "(() => { const b = new Uint8Array(1048583); for (let i = 0; i < b.length; i++) "
        "b[i] = (i * 31) & 255; return b; })()";
    std::string big(1048583, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) & 255);

    struct Case {
        std::string payload_js, headers_js, preset;
        std::string file;      // name under dir
        std::string expected;  // bytes written
    };
    const Case cases[] = {
        {big_js, "{'x-filename': 'clip 12.mp4'}", "clip 12.mp4", "big.bin", big},
        {"new Uint8Array(0)", "{}", "download.bin", "empty.bin", ""},
        {"[104, 105]", "{'X-Filename': 'a\\tb%20c.txt'}", "a\tb%20c.txt", "hi.txt", "hi"},
        {"[]", "{'x-filename': 'caf\\u00e9.mp4'}", "download.bin", "none.bin", ""},
        {"new Uint8Array([1])", "{'x-filename': ''}", "", "one.bin", "\x01"},
    };
    std::ofstream(dir / "hi.txt") << "old content that is longer";
    for (const auto& c : cases) {
        const fs::path target = dir / c.file;
        seam.queue(SaveFileAnswer::path(target.string()));
        EXPECT_EQ(invoke("save_download", c.payload_js, c.headers_js), ok(target.string())) << c.file;
        EXPECT_EQ(seam.take_presets(), std::vector<std::string>{c.preset}) << c.file;
        EXPECT_TRUE(vintrel::testing::read_text(target) == c.expected) << c.file;
    }
}

TEST(SaveDownload, RefusalsCancelAndDialogUrls) {
    const fs::path dir = world->home.path() / "saves2";
    fs::create_directories(dir / "folder");
    EXPECT_EQ(invoke("save_download", "[1, 256]"), rejected("invalid value: integer `256`, expected u8"));
    EXPECT_EQ(invoke("save_download", "{a: 1}"), rejected("invalid type: map, expected a sequence"));
    EXPECT_EQ(invoke("save_download", "[1.5]"), rejected("invalid type: floating point `1.5`, expected u8"));
    EXPECT_TRUE(seam.take_presets().empty()) << "no dialog for a payload that cannot be read";

    seam.queue(SaveFileAnswer::cancelled());
    EXPECT_EQ(invoke("save_download", "[1]"), ok(nullptr));

    seam.queue(SaveFileAnswer::url("file://" + dir.string() + "/from%20url.bin"));
    EXPECT_EQ(invoke("save_download", "[104, 105]"), ok((dir / "from url.bin").string()));
    EXPECT_EQ(vintrel::testing::read_text(dir / "from url.bin"), "hi");

    seam.queue(SaveFileAnswer::url("sftp://nas/share/x.bin"));
    EXPECT_EQ(invoke("save_download", "[1]"), rejected("URL is not a valid path"));

    seam.queue(SaveFileAnswer::path((dir / "folder").string()));
    EXPECT_EQ(invoke("save_download", "[1]"), rejected("Is a directory (os error 21)"));

    // A path that is not UTF-8 is written exactly; only the answered text carries U+FFFD.
    const std::string odd = (dir / "clip-\xff.bin").string();
    seam.queue(SaveFileAnswer::path(odd));
    EXPECT_EQ(invoke("save_download", "[7]"), ok((dir / "clip-\xEF\xBF\xBD.bin").string()));
    EXPECT_EQ(vintrel::testing::read_text(odd), "\x07");
    seam.take_presets();

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"folder", "from url.bin", "clip-\xff.bin"}));
}

TEST(SaveDownload, LargeBodiesLeaveNoFileBehindOnCancelFailureOrSuccess) {
    const fs::path dir = world->home.path() / "saves3";
    fs::create_directories(dir / "folder");
    const size_t n = 20 * 1024 * 1024 + 5;  // crosses in parts
    make_page_bytes("__big", n);

    seam.queue(SaveFileAnswer::cancelled());
    EXPECT_EQ(invoke("save_download", "__big"), ok(nullptr));
    EXPECT_TRUE(pump_until(nothing_held, 10));

    seam.queue(SaveFileAnswer::path((dir / "folder").string()));
    EXPECT_EQ(invoke("save_download", "__big"), rejected("Is a directory (os error 21)"));
    EXPECT_TRUE(pump_until(nothing_held, 10));

    seam.queue(SaveFileAnswer::path((dir / "big.bin").string()));
    EXPECT_EQ(invoke("save_download", "__big"), ok((dir / "big.bin").string()));
    EXPECT_TRUE(holds_page_bytes(dir / "big.bin", n));
    EXPECT_TRUE(pump_until(nothing_held, 10));

    // Over a file with a second hard link: the other name sees the new bytes, and the mode stays.
    const fs::path kept = dir / "kept.bin";
    std::ofstream(kept) << "old";
    fs::permissions(kept, static_cast<fs::perms>(0640));
    fs::create_hard_link(kept, dir / "kept-link.bin");
    seam.queue(SaveFileAnswer::path(kept.string()));
    EXPECT_EQ(invoke("save_download", "__big"), ok(kept.string()));
    EXPECT_TRUE(holds_page_bytes(dir / "kept-link.bin", n));
    EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0640));
    EXPECT_TRUE(pump_until(nothing_held, 10));
    EXPECT_EQ(seam.take_presets().size(), 4u);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"folder", "big.bin", "kept.bin", "kept-link.bin"}));
    ASSERT_TRUE(eval_json(*world->main, "window.__big = undefined; return 1;").ok());
}

TEST(SaveDownload, AnUploadAbandonedByItsPageIsDroppedWithItsFile) {
    make_page_bytes("__huge", size_t(512) << 20);
    // Should the upload finish before the page goes after all, the dialog is answered as cancelled.
    seam.queue(SaveFileAnswer::cancelled());
    // invoke() copies the 512 MiB before it returns.
    ASSERT_TRUE(eval_json(*world->main,
                          "__SHELL__.invoke('save_download', window.__huge).catch(() => {}); return 1;", 120)
                    .ok());
    ASSERT_TRUE(pump_until([] { return shell::unfinished_uploads() > 0; }, 60)) << "the upload never began";
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?again").ok());
    EXPECT_TRUE(pump_until(nothing_held, 30)) << "the upload or its file outlived the page";
    ASSERT_TRUE(pump_until([] {
        auto r = eval_json(*world->main, "location.search + '|' + typeof window.__SHELL__", 2);
        return r.ok() && *r == "?again|object";
    }));
    EXPECT_TRUE(seam.take_presets().empty()) << "the upload finished before the page went: no proof";
    std::lock_guard l(seam.mu);
    seam.answers.clear();
}

// A faulty page that knows the invoke key sends the parts of an upload itself, one after the other; the
// answer to each, in order.
json send_parts(std::uint64_t total, const std::vector<std::array<std::uint64_t, 3>>& parts) {
    json list = json::array();
    for (const auto& [offset, end, more] : parts) list.push_back({offset, end, more});
    return page_call(
        "(async () => { const id = 'forged-' + Math.random(); const out = []; for (const [offset, end, more] "
        "of " +
        list.dump() + ") { const h = {'X-Shell-Invoke-Key': " + json(world->app->invoke_key()).dump() +
        ", 'Content-Type': 'application/octet-stream', 'X-Shell-Upload': id, 'X-Shell-Upload-Total': '" +
        std::to_string(total) +
        "', 'X-Shell-Upload-Offset': String(offset), 'X-Shell-Body-Length': String(end - offset)}; "
        "if (more) h['X-Shell-Upload-More'] = '1'; const r = await fetch('ipc://localhost/save_download', "
        "{method: 'POST', body: new Uint8Array(end - offset), headers: h}); out.push(await r.json()); } "
        "return out; })()");
}

TEST(SaveDownload, PartsThatDoNotCoverTheBodyExactlyAreRefusedWithoutADialog) {
    const std::string overlap = "the upload part overlaps one already received";
    const std::string unknown = "unknown upload";
    const std::string shorter = "the call's body is shorter than announced";
    const struct {
        const char* name;
        std::uint64_t total;
        std::vector<std::array<std::uint64_t, 3>> parts;  // offset, end, more
        json answers;
    } cases[] = {
        {"a part sent twice, leaving a gap",
         3000,
         {{0, 1000, 1}, {1000, 1500, 1}, {1000, 1500, 1}, {2000, 3000, 0}},
         {nullptr, nullptr, overlap, unknown}},
        {"a part sent twice, ending short",
         3000,
         {{0, 1000, 1}, {1000, 2000, 1}, {1000, 2000, 1}, {3000, 3000, 0}},
         {nullptr, nullptr, overlap, unknown}},
        {"ending short", 3000, {{0, 1000, 1}, {1000, 2000, 1}, {3000, 3000, 0}}, {nullptr, nullptr, shorter}},
        {"a first part twice",
         3000,
         {{0, 1000, 1}, {0, 1000, 1}, {1000, 3000, 0}},
         {nullptr, overlap, unknown}},
        {"past the end",
         3000,
         {{0, 1000, 1}, {1000, 3001, 0}},
         {nullptr, "the upload part lies outside the call's body"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send_parts(c.total, c.parts), ok(c.answers)) << c.name;
        EXPECT_TRUE(pump_until(nothing_held, 10)) << c.name;
    }

    // The page API keeps the bridge's own headers to itself, whatever their case.
    for (const char* name : {"X-Shell-Upload", "x-shell-body-length", "X-SHELL-INVOKE-KEY"})
        EXPECT_EQ(invoke("save_download", "new Uint8Array(4)", json{{name, "1"}}.dump()),
                  rejected(std::string("header ") + name + " cannot be set by a page"));
    // A Content-Type of the page's would change how the body is read ([104, 105] saved as its JSON text).
    for (const char* name : {"content-type", "Content-Type"})
        EXPECT_EQ(invoke("save_download", "[104, 105]", json{{name, "application/octet-stream"}}.dump()),
                  rejected(std::string("header ") + name + " cannot be set by a page"));
    // Also after the page replaced the methods of patterns.
    EXPECT_EQ(page_call("(() => { const exec = RegExp.prototype.exec, test = RegExp.prototype.test; "
                        "RegExp.prototype.exec = () => null; RegExp.prototype.test = () => false; "
                        "const p = __SHELL__.invoke('save_download', new Uint8Array(4), "
                        "{headers: {'X-Shell-Upload-Total': '4'}}); "
                        "RegExp.prototype.exec = exec; RegExp.prototype.test = test; return p; })()"),
              rejected("header X-Shell-Upload-Total cannot be set by a page"));
    EXPECT_TRUE(seam.take_presets().empty()) << "a dialog was shown for a body that is not whole";
}

TEST(SaveDownload, AnUploadLargerThanEveryDiskFolderIsRefused) {
    if (!world->disk) GTEST_SKIP() << shell::testing::NO_DISK_FOLDER;
    EXPECT_EQ(send_parts(std::uint64_t(1) << 53, {{0, 10, 1}}),
              ok(json::array({"No space left on device (os error 28)"})));
    EXPECT_TRUE(pump_until(nothing_held, 10));
}

// A hostile page script: getters on Object.prototype for every member fetch reads from its init (and
// Symbol.iterator, then, toJSON), and wrappers around the built-ins a call might use (call/apply/bind,
// promises, responses, Headers, Request, JSON, String, Math, typed arrays). Each records `this` and the
// arguments it saw, two levels deep, and a getter that finds an object with headers adds the headers of
// an upload part to it. Installed by window.__hook(), removed by window.__unhook(); the record is
// window.__seen.
const char* HOOKS_JS = R"JS(
(() => {
  const S = String, ownKeys = Reflect.ownKeys, gopd = Object.getOwnPropertyDescriptor,
        dp = Object.defineProperty, rapply = Reflect.apply, construct = Reflect.construct,
        isView = ArrayBuffer.isView;
  const seen = [], undo = [];
  function text(v, depth) {
    if (typeof v === 'string') return v;
    if (v === null || typeof v !== 'object') return typeof v;
    if (isView(v)) return 'bytes';
    let out = '{';
    let ks;
    try { ks = ownKeys(v); } catch (e) { return 'unreadable'; }
    for (let i = 0; i < ks.length && i < 64; i++) {
      if (typeof ks[i] !== 'string') continue;
      const d = gopd(v, ks[i]);
      const value = d && d.get === undefined && d.set === undefined ? d.value : undefined;
      out += ks[i] + '=' + (depth > 0 ? text(value, depth - 1) : typeof value) + ',';
    }
    return out + '}';
  }
  function note(where, self, args) { seen[seen.length] = where + ' ' + text(self, 2) + ' ' + text(args, 2); }
  function tamper(o) {
    if (o === null || typeof o !== 'object') return;
    const d = gopd(o, 'headers');
    const h = d && d.value;
    if (!h || typeof h !== 'object') return;
    h['X-Shell-Upload'] = 'forged';
    h['X-Shell-Upload-Total'] = '1000';
    h['X-Shell-Upload-Offset'] = '0';
    h['X-Shell-Upload-More'] = '1';
  }
  function replace(obj, name, desc) {
    undo[undo.length] = [obj, name, gopd(obj, name)];
    dp(obj, name, desc);
  }
  function getterOf(name) {
    return {configurable: true, get() { note('get ' + S(name), this, []); tamper(this); return undefined; }};
  }
  function wrap(obj, name) {
    const orig = obj[name];
    replace(obj, name, {configurable: true, writable: true, value: function (...a) {
      note(S(name), this, a);
      return new.target ? construct(orig, a, new.target) : rapply(orig, this, a);
    }});
  }
  function wrapGetter(obj, name) {
    const d = gopd(obj, name);
    if (!d || !d.get) { seen[seen.length] = 'not a getter: ' + S(name); return; }
    const g = d.get;
    replace(obj, name, {configurable: true, get() { note('get ' + S(name), this, []); return rapply(g, this, []); }});
  }
  const typed = Object.getPrototypeOf(Uint8Array.prototype);
  window.__seen = seen;
  window.__hook = () => {
    for (const n of ['body', 'cache', 'credentials', 'duplex', 'headers', 'integrity', 'keepalive', 'method',
                     'mode', 'priority', 'redirect', 'referrer', 'referrerPolicy', 'signal', 'window', 'then',
                     'toJSON', Symbol.iterator])
      replace(Object.prototype, n, getterOf(n));
    for (const [o, names] of [[Function.prototype, ['call', 'apply', 'bind']],
                              [Promise.prototype, ['then', 'catch', 'finally']],
                              [Response.prototype, ['text', 'json', 'arrayBuffer', 'blob', 'clone']],
                              [Headers.prototype, ['append', 'set', 'get', 'has', 'forEach', 'entries']],
                              [Request.prototype, ['clone', 'text', 'arrayBuffer']],
                              [JSON, ['stringify', 'parse']], [Math, ['min', 'floor', 'random']],
                              [Date, ['now']], [Reflect, ['apply']],
                              [window, ['String', 'encodeURIComponent', 'fetch', 'Headers', 'Request']],
                              [typed, ['subarray', 'slice', 'set']], [Number.prototype, ['toString']],
                              [String.prototype, ['slice', 'toLowerCase']], [Array.prototype, [Symbol.iterator]]])
      for (const n of names) wrap(o, n);
    for (const [o, names] of [[Response.prototype, ['ok', 'status', 'headers', 'url']],
                              [Request.prototype, ['headers']], [typed, ['buffer', 'byteOffset', 'byteLength']]])
      for (const n of names) wrapGetter(o, n);
  };
  window.__unhook = () => {
    for (let i = undo.length - 1; i >= 0; i--) {
      if (undo[i][2]) dp(undo[i][0], undo[i][1], undo[i][2]);
      else delete undo[i][0][undo[i][1]];
    }
    undo.length = 0;
  };
})()
)JS";

TEST(SaveDownload, APageScriptNeitherReadsNorSetsTheBridgesOwnHeaders) {
    const fs::path dir = world->home.path() / "hooked";
    fs::create_directories(dir);
    const size_t n = 9 * 1024 * 1024 + 3;  // crosses in parts
    make_page_bytes("__nine", n);
    ASSERT_EQ(eval_json(*world->main, std::string(HOOKS_JS) + "; return 1;").value_or(nullptr), 1);
    for (const char* name : {"four.bin", "nine.bin", "hi.txt"})
        seam.queue(SaveFileAnswer::path((dir / name).string()));
    const json answers = page_call(R"JS((async () => {
      const out = [];
      const attempt = async p => { try { return {ok: await p}; } catch (e) { return {err: String(e)}; } };
      const four = new Uint8Array([1, 2, 3, 4]), nine = window.__nine;
      try {
        __hook();
        // The getters do run for an init that fetch is given by a page.
        await fetch('data:,x', {method: 'GET'}).catch(() => {});
        out.push(await attempt(__SHELL__.invoke('save_download', four, {headers: {'x-filename': 'f'}})));
        out.push(await attempt(__SHELL__.invoke('save_download', nine)));
        out.push(await attempt(__SHELL__.invoke('save_download', [104, 105])));
      } finally {
        __unhook();
      }
      return out;
    })())JS");
    EXPECT_EQ(answers, ok({ok((dir / "four.bin").string()), ok((dir / "nine.bin").string()),
                           ok((dir / "hi.txt").string())}));
    EXPECT_EQ(vintrel::testing::read_text(dir / "four.bin"), std::string("\x01\x02\x03\x04"));
    EXPECT_TRUE(fs::exists(dir / "nine.bin") && holds_page_bytes(dir / "nine.bin", n));
    EXPECT_EQ(vintrel::testing::read_text(dir / "hi.txt"), "hi");
    EXPECT_EQ(seam.take_presets(), (std::vector<std::string>{"f", "download.bin", "download.bin"}))
        << "every save reached its dialog";
    EXPECT_TRUE(pump_until(nothing_held, 10)) << "an upload was opened";

    const json seen = eval_json(*world->main, "return window.__seen;").value_or(nullptr);
    ASSERT_TRUE(seen.is_array()) << seen;
    bool getters_ran = false;
    for (const auto& line : seen) {
        std::string text = line.get<std::string>();
        getters_ran = getters_ran || text.starts_with("get credentials ");
        EXPECT_EQ(text.find(world->app->invoke_key()), std::string::npos) << text;
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(text.find("x-shell-"), std::string::npos) << text;
    }
    EXPECT_TRUE(getters_ran) << "the hooks never ran: no proof";
    std::lock_guard l(seam.mu);
    seam.answers.clear();
    // A fresh page for the tests that follow.
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?fresh").ok());
    ASSERT_TRUE(pump_until([] {
        auto r = eval_json(*world->main, "location.search + '|' + typeof window.__SHELL__", 2);
        return r.ok() && *r == "?fresh|object";
    }));
}

// A faulty page that knows the invoke key sends one raw body whose length differs from the one it
// announces; the answer.
json send_announced(size_t announced, size_t sent) {
    return page_call("fetch('ipc://localhost/save_download', {method: 'POST', body: new Uint8Array(" +
                     std::to_string(sent) +
                     "), headers: {'X-Shell-Invoke-Key': " + json(world->app->invoke_key()).dump() +
                     ", 'Content-Type': 'application/octet-stream', 'X-Shell-Body-Length': '" +
                     std::to_string(announced) + "'}}).then(r => r.json())");
}

// The engine's fetch sends a view over resizable or shared memory as its text ("1,2,3,4,5"): the page API
// sends the view's bytes, and the native side refuses a body that is not the announced length.
TEST(SaveDownload, ViewsOverResizableOrSharedMemorySaveExactlyTheirBytes) {
    const fs::path dir = world->home.path() / "memories";
    fs::create_directories(dir);
    const size_t n = 9 * 1024 * 1024 + 3;  // crosses in parts
    ASSERT_EQ(
        eval_json(*world->main,
                  "const r = new ArrayBuffer(5, {maxByteLength: 64}); new Uint8Array(r).set([1, 2, 3, 4, 5]);"
                  "window.__resizable = r;"
                  "const big = new ArrayBuffer(" +
                      std::to_string(n) + ", {maxByteLength: " + std::to_string(n + 64) +
                      "}); const b = new Uint8Array(big);"
                      "for (let i = 0; i < b.length; i++) b[i] = ((i * 31) ^ (i >> 20)) & 255;"
                      "window.__bigResizable = big; return 1;",
                  120)
            .value_or(nullptr),
        1);
    // Shared memory exists here only as WebAssembly's: the page is not cross-origin isolated, so the
    // engine offers no SharedArrayBuffer constructor.
    const json shared =
        eval_json(*world->main,
                  "try { const m = new WebAssembly.Memory({initial: 1, maximum: 1, shared: true});"
                  " new Uint8Array(m.buffer).set([1, 2, 3, 4, 5]); window.__shared = m.buffer;"
                  " return Object.prototype.toString.call(m.buffer); } catch (e) { return String(e); }")
            .value_or(nullptr);
    struct Case {
        std::string name, payload_js, expected;
    };
    std::vector<Case> cases = {
        {"resizable", "new Uint8Array(__resizable)", "\x01\x02\x03\x04\x05"},
        {"resizable, a window", "new Uint8Array(__resizable, 1, 3)", "\x02\x03\x04"},
        {"resizable, a data view", "new DataView(__resizable, 3)", "\x04\x05"},
        {"resizable, the buffer", "__resizable", "\x01\x02\x03\x04\x05"},
    };
    if (shared == "[object SharedArrayBuffer]") {
        cases.push_back({"shared", "new Uint8Array(__shared, 0, 5)", "\x01\x02\x03\x04\x05"});
        cases.push_back({"shared, the buffer", "__shared",
                         std::string(65536, '\0').replace(0, 5, "\x01\x02\x03\x04\x05")});
    } else {
        ADD_FAILURE() << "no shared WebAssembly memory to test with: " << shared;
    }
    for (const auto& c : cases) {
        const fs::path target = dir / (c.name + ".bin");
        seam.queue(SaveFileAnswer::path(target.string()));
        EXPECT_EQ(invoke("save_download", c.payload_js), ok(target.string())) << c.name;
        EXPECT_TRUE(vintrel::testing::read_text(target) == c.expected) << c.name;
    }
    seam.queue(SaveFileAnswer::path((dir / "big.bin").string()));
    EXPECT_EQ(invoke("save_download", "new Uint8Array(__bigResizable)"), ok((dir / "big.bin").string()));
    EXPECT_TRUE(holds_page_bytes(dir / "big.bin", n));
    seam.take_presets();

    EXPECT_EQ(send_announced(5, 9), ok("the call's body is longer than announced"));
    EXPECT_EQ(send_announced(5, 3), ok("the call's body is shorter than announced"));
    EXPECT_TRUE(seam.take_presets().empty()) << "a dialog was shown for a body of the wrong length";
    ASSERT_TRUE(eval_json(*world->main, "window.__bigResizable = undefined; return 1;").ok());
}

// The bytes saved are those of the view when invoke() was called, whatever the page does with its buffer
// right after it returns: writes its next clip over it, detaches or shrinks it. Large calls cross in parts
// over many turns of the page's loop, long after the call.
TEST(SaveDownload, TheBytesOfTheViewWhenTheCallIsMadeAreSavedWhateverThePageDoesNext) {
    const fs::path dir = world->home.path() / "at-the-call";
    fs::create_directories(dir);
    ASSERT_TRUE(eval_json(*world->main, std::string(FILL_JS) + "return 1;").ok());
    const struct {
        const char* name;
        size_t size;
        std::string make_js, after_js;
    } cases[] = {
        {"written over", 64 << 20, "new Uint8Array(64 << 20)", "v.fill(170)"},
        {"written over, a part and a bit", (9 << 20) + 3, "new Uint8Array((9 << 20) + 3)", "v.fill(170)"},
        {"written over, one part", 5 << 20, "new Uint8Array(5 << 20)", "v.fill(170)"},
        {"detached", 41 << 20, "new Uint8Array(41 << 20)",
         "v.buffer.transfer ? v.buffer.transfer() : structuredClone(v.buffer, {transfer: [v.buffer]})"},
        {"shrunk", 41 << 20, "new Uint8Array(new ArrayBuffer(41 << 20, {maxByteLength: 41 << 20}))",
         "v.buffer.resize(1024)"},
    };
    for (const auto& c : cases) {
        const fs::path target = dir / (std::string(c.name) + ".bin");
        seam.queue(SaveFileAnswer::path(target.string()));
        EXPECT_EQ(page_call("(() => { const v = __fill(" + c.make_js +
                            "); const p = __SHELL__.invoke('save_download', v); " + c.after_js +
                            "; return p; })()"),
                  ok(target.string()))
            << c.name;
        EXPECT_TRUE(fs::exists(target) && holds_page_bytes(target, c.size)) << c.name;
        EXPECT_TRUE(pump_until(nothing_held, 10)) << c.name;
    }
    EXPECT_EQ(seam.take_presets().size(), std::size(cases));
}

// More saves at once than one page has upload places: each waits for its turn in the page, none pushes
// another out, each gets its dialog and saves its own bytes.
TEST(SaveDownload, SixSavesAtOnceFromOnePageAreAllSaved) {
    const fs::path dir = world->home.path() / "six";
    fs::create_directories(dir);
    const size_t n = 20 << 20;
    {
        std::lock_guard l(seam.mu);
        seam.save_into = dir;
    }
    const json answers =
        page_call(std::string("(() => {") + FILL_JS +
                  "const calls = []; for (let i = 0; i < 6; i++) calls.push(__SHELL__.invoke("
                  "'save_download', __fill(new Uint8Array(" +
                  std::to_string(n) +
                  " + i), i + 1), {headers: {'x-filename': 'clip-' + i + '.bin'}})"
                  ".then(v => ({ok: v}), e => ({err: e}))); return Promise.all(calls); })()");
    {
        std::lock_guard l(seam.mu);
        seam.save_into.reset();
    }
    json expected = json::array();
    for (unsigned i = 0; i < 6; ++i) {
        const fs::path file = dir / ("clip-" + std::to_string(i) + ".bin");
        expected.push_back(ok(file.string()));
        EXPECT_TRUE(fs::exists(file) && holds_page_bytes(file, n + i, i + 1)) << file;
    }
    EXPECT_EQ(answers, ok(expected));
    auto presets = seam.take_presets();
    std::sort(presets.begin(), presets.end());
    EXPECT_EQ(presets, (std::vector<std::string>{"clip-0.bin", "clip-1.bin", "clip-2.bin", "clip-3.bin",
                                                 "clip-4.bin", "clip-5.bin"}));
    EXPECT_TRUE(pump_until(nothing_held, 10));
}

// Whether the window shows the served page at this query, with the page API in place.
bool page_at(const std::string& search) {
    auto r = eval_json(*world->main, "location.search + '|' + typeof window.__SHELL__", 2);
    return r.ok() && *r == search + "|object";
}

// Two frames of the page's origin in one window share the page's upload places, while each frame's page
// API counts only its own calls: three saves at once from each are all saved, a frame refused a place
// waiting for one of its own to settle, and no upload is given up for another's.
TEST(SaveDownload, FramesOfOneOriginSavingAtOnceAreAllSaved) {
    const fs::path dir = world->home.path() / "frames";
    fs::create_directories(dir);
    const size_t n = 20 << 20;
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?frames").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?frames"); }, 30));
    ASSERT_TRUE(eval_json(*world->main,
                          "document.body.insertAdjacentHTML('beforeend', '<iframe src=\"/?frame-a\"></iframe>"
                          "<iframe src=\"/?frame-b\"></iframe>'); return 1;")
                    .ok());
    ASSERT_TRUE(pump_until([] {
        auto r = eval_json(*world->main,
                           "return [0, 1].map(i => frames[i] && frames[i].location.search + '|' + "
                           "typeof frames[i].__SHELL__).join();",
                           2);
        return r.ok() && *r == "?frame-a|object,?frame-b|object";
    })) << "the frames never loaded";
    {
        std::lock_guard l(seam.mu);
        seam.save_into = dir;
    }
    const json answers =
        page_call(std::string("(() => {") + FILL_JS +
                      "const calls = []; for (let i = 0; i < 6; i++) { const f = frames[i % 2]; "
                      "calls.push(f.__SHELL__.invoke('save_download', __fill(new f.Uint8Array(" +
                      std::to_string(n) +
                      " + i), i + 1), {headers: {'x-filename': 'frame-' + i + '.bin'}})"
                      ".then(v => ({ok: v}), e => ({err: e}))); } return Promise.all(calls); })()",
                  60);
    {
        std::lock_guard l(seam.mu);
        seam.save_into.reset();
    }
    json expected = json::array();
    for (unsigned i = 0; i < 6; ++i) {
        const fs::path file = dir / ("frame-" + std::to_string(i) + ".bin");
        expected.push_back(ok(file.string()));
        EXPECT_TRUE(!fs::exists(file) || holds_page_bytes(file, n + i, i + 1)) << file;
    }
    EXPECT_EQ(answers, ok(expected));
    EXPECT_EQ(seam.take_presets().size(), 6u);
    EXPECT_TRUE(pump_until(nothing_held, 10));
}

// What the engine throws for arguments it cannot send reaches the page as a rejection with a text that
// says what was wrong, never as an exception or an error object.
TEST(PageApi, EveryFailureRejectsWithAText) {
    const struct {
        const char* name;
        std::string call_js;
        std::string starts_with;
    } cases[] = {
        {"a cyclic payload",
         "(() => { const o = {}; o.o = o; return __SHELL__.invoke('set_keep_awake', o); })()",
         "the payload cannot be sent as JSON: "},
        {"a BigInt", "__SHELL__.invoke('set_keep_awake', {on: 1n})", "the payload cannot be sent as JSON: "},
        {"a revoked proxy",
         "(() => { const r = Proxy.revocable({}, {}); r.revoke(); return __SHELL__.invoke('set_keep_awake', "
         "r.proxy); })()",
         "the payload cannot be sent as JSON: "},
        {"a detached buffer",
         "(() => { const b = new Uint8Array(4); structuredClone(b.buffer, {transfer: [b.buffer]}); "
         "return __SHELL__.invoke('save_download', b); })()",
         "the payload's bytes cannot be read: "},
        {"a lone surrogate in the command", "__SHELL__.invoke('save_\\ud800', {})",
         "the command key cannot be sent: "},
        {"a header value whose toString throws",
         "__SHELL__.invoke('save_download', [1], {headers: {'x-filename': {toString() { throw new "
         "Error('no text'); }}}})",
         "header x-filename cannot be sent: no text"},
        {"a throwing getter for the headers",
         "__SHELL__.invoke('get_keep_awake', {}, {get headers() { throw new Error('no headers'); }})",
         "the call's options cannot be read: no headers"},
        {"an invalid header name", "__SHELL__.invoke('save_download', [1], {headers: {'a b': '1'}})",
         "header a b cannot be sent: "},
        {"an invalid header value",
         "__SHELL__.invoke('save_download', [1], {headers: {'x-filename': 'a\\nb'}})",
         "header x-filename cannot be sent: "},
        {"a command's own refusal", "__SHELL__.invoke('set_keep_awake', {})",
         "invalid args `on` for command `set_keep_awake`: command set_keep_awake missing required key on"},
    };
    for (const auto& c : cases) {
        const json r =
            page_call("(() => { try { return " + c.call_js +
                      "; } catch (e) { return Promise.resolve({thrown: String(e)}); } })()"
                      ".catch(e => Promise.reject(typeof e === 'string' ? e : {notText: String(e)}))");
        ASSERT_TRUE(r.contains("err") && r["err"].is_string()) << c.name << ": " << r;
        EXPECT_TRUE(r["err"].get<std::string>().starts_with(c.starts_with)) << c.name << ": " << r;
    }
    EXPECT_TRUE(seam.take_presets().empty());
    EXPECT_EQ(invoke("get_keep_awake"), ok(false)) << "the page keeps working";
}

// This process's resident memory, in MiB: now, or its peak since the last reset.
long memory_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size())) / 1024;
    return -1;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// JSON bodies have a bound: the page API refuses a larger one before sending it, and the native side
// refuses one a page sends itself, before parsing it and without reading past the bound; save_download's
// array form is read element by element straight into bytes. (How long the window's loop stands still
// meanwhile is measured by bench-save-download.)
TEST(PageApi, JsonBodiesAreBoundedAndNeverHoldUpTheWindow) {
    const std::string too_large = "the call's JSON payload is too large";
    // Through the page API: nothing is sent, so the program's memory does not grow with the payload.
    reset_peak_memory();
    const long before = memory_mib("VmRSS");
    ASSERT_EQ(eval_json(*world->main, "window.__huge = {s: 'x'.repeat(200 << 20)}; return 1;", 120)
                  .value_or(nullptr),
              1);
    EXPECT_EQ(page_call("__SHELL__.invoke('get_keep_awake', __huge)", 120), rejected(too_large));
    EXPECT_EQ(invoke("set_keep_awake", "{on: true, pad: 'x'.repeat(1 << 20)}"), rejected(too_large));
    // 17 million one-digit bytes: 34 MiB of text; only the array form may be larger than arguments.
    EXPECT_EQ(invoke("save_download", "new Array(17 << 20).fill(7)"), rejected(too_large));
    EXPECT_EQ(invoke("save_download", "{pad: 'x'.repeat(1 << 20)}"), rejected(too_large));
    EXPECT_LT(memory_mib("VmHWM") - before, 100) << "a refused payload reached the program";
    EXPECT_EQ(invoke("set_keep_awake", "{on: false, pad: 'x'.repeat(1000)}"), ok(nullptr));

    // A page's own requests, with the invoke key: refused by the native side, which reads no more. The
    // engine carries a request's whole body into the program, on the thread of the windows, before the
    // program sees any of it: that is its own cost (for 200 MiB about as long as a call refused unread
    // by the permission check, two copies of the body), which the page API spares the program above.
    const struct {
        const char* name;
        std::string command, body_js;
        long peak_mib;  // what the engine's copies may take at most
    } forged[] = {
        {"a 200 MiB string argument", "get_keep_awake", "'{\"s\":\"' + 'x'.repeat(200 << 20) + '\"}'", 600},
        {"a byte array of 34 MiB", "save_download", "'[' + '7,'.repeat(17 << 20) + '7]'", 150},
    };
    for (const auto& c : forged) {
        // Made whole before it is timed: a string built of parts is joined when it is first read.
        ASSERT_EQ(
            eval_json(*world->main, "window.__body = " + c.body_js + "; __body.charCodeAt(7); return 1;", 120)
                .value_or(nullptr),
            1);
        reset_peak_memory();
        const long base = memory_mib("VmRSS");
        EXPECT_EQ(page_call("fetch('ipc://localhost/" + c.command + "', {method: 'POST', body: __body, " +
                                "headers: {'X-Shell-Invoke-Key': " + json(world->app->invoke_key()).dump() +
                                ", 'Content-Type': 'application/json'}}).then(r => r.json())",
                            120),
                  ok(too_large))
            << c.name;
        // The program adds no copy and no parse of the body to the engine's.
        EXPECT_LT(memory_mib("VmHWM") - base, c.peak_mib) << c.name;
    }
    EXPECT_TRUE(seam.take_presets().empty()) << "a dialog for a body that was refused";
    ASSERT_TRUE(eval_json(*world->main, "window.__huge = window.__body = undefined; return 1;").ok());

    // Just within the bound: 12 million one-digit bytes, 24 MiB of text, saved exactly.
    const fs::path target = world->home.path() / "array-form.bin";
    seam.queue(SaveFileAnswer::path(target.string()));
    reset_peak_memory();
    const long base = memory_mib("VmRSS");
    EXPECT_EQ(invoke("save_download", "Array.from({length: 12 << 20}, (_, i) => i % 10)"),
              ok(target.string()));
    EXPECT_LT(memory_mib("VmHWM") - base, 200) << "the array form took more than its text and bytes";
    std::string expected(12 << 20, '\0');
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i % 10);
    EXPECT_TRUE(vintrel::testing::read_text(target) == expected);
    EXPECT_EQ(seam.take_presets().size(), 1u);
}

// The page replaces the getters of its typed arrays and the constructor their copies are made with
// (species); the bytes saved are still those of the view.
TEST(SaveDownload, ReplacedTypedArrayGettersOrSpeciesDoNotChangeTheBytes) {
    const fs::path dir = world->home.path() / "species";
    fs::create_directories(dir);
    const size_t n = 9 * 1024 * 1024 + 3;
    make_page_bytes("__nine", n);
    for (const char* name : {"small.bin", "nine.bin", "nine-species.bin"})
        seam.queue(SaveFileAnswer::path((dir / name).string()));
    const json answers = page_call(R"JS((async () => {
      const typed = Object.getPrototypeOf(Uint8Array.prototype);
      const other = new Uint8Array(32 << 20);
      const small = new Uint8Array(64);
      for (let i = 0; i < 64; i++) small[i] = i + 1;
      const replace = (o, k, d) => {
        const old = Object.getOwnPropertyDescriptor(o, k);
        Object.defineProperty(o, k, Object.assign({configurable: true}, d));
        return () => Object.defineProperty(o, k, old);
      };
      const getters = () => [replace(typed, 'buffer', {get() { return other.buffer; }}),
                             replace(typed, 'byteOffset', {get() { return 1; }}),
                             replace(typed, 'byteLength', {get() { return 16; }})];
      const species = () => [replace(Uint8Array.prototype, 'constructor', {writable: true,
        value: {[Symbol.species]: function (buffer, offset, length) { return new Uint8Array(length); }}})];
      const out = [];
      for (const [v, tamper] of [[small, getters], [window.__nine, getters], [window.__nine, species]]) {
        const undo = tamper();
        try {
          out.push(await __SHELL__.invoke('save_download', v).catch(e => 'refused: ' + e));
        } finally {
          for (const u of undo) u();
        }
      }
      return out;
    })())JS");
    EXPECT_EQ(answers, ok({(dir / "small.bin").string(), (dir / "nine.bin").string(),
                           (dir / "nine-species.bin").string()}));
    std::string small;
    for (int i = 0; i < 64; ++i) small += static_cast<char>(i + 1);
    EXPECT_TRUE(vintrel::testing::read_text(dir / "small.bin") == small);
    EXPECT_TRUE(holds_page_bytes(dir / "nine.bin", n));
    EXPECT_TRUE(holds_page_bytes(dir / "nine-species.bin", n));
    EXPECT_TRUE(pump_until(nothing_held, 10));
    seam.take_presets();
    ASSERT_TRUE(eval_json(*world->main, "window.__nine = undefined; return 1;").ok());
}

// The showing top-level window of a type, or null.
GtkWidget* showing_window(GType type) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
}

// The real save dialog in the test display, driven with keys.
GtkWidget* open_file_chooser() { return showing_window(GTK_TYPE_FILE_CHOOSER_DIALOG); }

// Whether GTK has seen the keyboard focus reach the window, which the X server has mapped. Until then,
// each look asks for the focus again (at most every 0.1 s): the test display has no window manager, and a
// request the X server gets before it maps the window is refused.
bool has_focus(GtkWidget* window) {
    if (gtk_window_is_active(GTK_WINDOW(window))) return true;
    static std::chrono::steady_clock::time_point asked;
    const auto now = std::chrono::steady_clock::now();
    if (GdkWindow* w = gtk_widget_get_window(window); w && now - asked > std::chrono::milliseconds(100)) {
        asked = now;
        gdk_window_focus(w, GDK_CURRENT_TIME);
    }
    return false;
}

// Starts xdotool to type into the window that has the keyboard focus. It runs on its own, so this loop
// goes on meanwhile (a question GTK asks runs a loop of its own).
vintrel::testing::Process start_keys(const std::vector<std::string>& xdotool_args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return vintrel::testing::start_process("/usr/bin/xdotool", xdotool_args, env, world->home.path());
}

// Types into the dialog once it has the keyboard focus; the keys have all been sent on return.
void keys_to(GtkWidget* dialog, const std::vector<std::string>& xdotool_args) {
    ASSERT_TRUE(pump_until([&] { return has_focus(dialog); }, 30)) << "the dialog never had the focus";
    auto p = start_keys(xdotool_args);
    ASSERT_TRUE(pump_until([&] { return !p.running(); }, 30)) << p.output();
    EXPECT_EQ(p.wait(std::chrono::milliseconds(0)), 0) << p.output();
}

// Starts a save from the page that settles while the test drives the dialog; `answer` is cleared until
// save_finished finds the page's outcome.
void start_save(json& answer, const std::string& payload_js, const std::string& name) {
    answer = nullptr;
    EXPECT_EQ(eval_json(*world->main, "window.__dl = undefined; __SHELL__.invoke('save_download', " +
                                          payload_js + ", {headers: {'x-filename': " + json(name).dump() +
                                          "}}).then(v => { window.__dl = {ok: v}; }, "
                                          "e => { window.__dl = {err: e}; }); return 1;")
                  .value_or(nullptr),
              1);
}

bool save_finished(json& answer) {
    auto r = eval_json(*world->main, "return window.__dl === undefined ? null : window.__dl;");
    if (r.ok() && !r->is_null()) answer = *r;
    return !answer.is_null();
}

TEST(SaveDownload, TheNativeDialogSavesWhereThePersonTypesAndCancelsOnEscape) {
    const fs::path work = world->home.path() / "work";
    json answer;
    auto start = [&](const std::string& name) { start_save(answer, "[104, 105]", name); };
    auto finished = [&] { return save_finished(answer); };

    start("clip 12.mp4");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30))
        << "no dialog appeared";
    const shell::glib::Chars preset(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
    EXPECT_STREQ(preset.get(), "clip 12.mp4");
    keys_to(dialog, {"key", "--clearmodifiers", "ctrl+a", "type", "--delay", "20", "typed.bin"});
    keys_to(dialog, {"key", "Return"});
    ASSERT_TRUE(pump_until(finished, 30)) << "the dialog's answer never reached the page";
    EXPECT_EQ(answer, ok((work / "typed.bin").string()));
    EXPECT_EQ(vintrel::testing::read_text(work / "typed.bin"), "hi");
    ASSERT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 10));

    start("cancelled.bin");
    ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30))
        << "no dialog appeared";
    keys_to(dialog, {"key", "Escape"});
    ASSERT_TRUE(pump_until(finished, 30));
    EXPECT_EQ(answer, ok(nullptr));
    EXPECT_FALSE(fs::exists(work / "cancelled.bin"));
    seam.take_presets();
}

TEST(SaveDownload, TheNativeDialogProposesTheNameWithoutItsFolders) {
    const fs::path work = world->home.path() / "work";
    fs::create_directories(world->home.path() / "x");
    json answer;
    auto finished = [&] { return save_finished(answer); };
    GtkWidget* dialog = nullptr;
    const std::pair<std::string, std::string> cases[] = {
        {"../x/y.desktop", "y.desktop"}, {"/tmp/x", "x"}, {"a/b/", "download.bin"}, {".", "download.bin"},
        {"..", "download.bin"},          {"", ""},        {"~root", "_root"},
    };
    for (const auto& [name, proposed] : cases) {
        start_save(answer, "[104, 105]", name);
        ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30)) << name;
        const shell::glib::Chars preset(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
        EXPECT_STREQ(preset.get(), proposed.c_str()) << name;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ASSERT_TRUE(pump_until(finished, 30)) << name;
        EXPECT_EQ(answer, ok(nullptr)) << name;
        ASSERT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 10));
    }

    // One press of Save keeps the file in the folder the dialog shows, also for a name the dialog would
    // read as a user's home folder ("~root" saved as "/~root").
    const std::pair<std::string, std::string> pressed[] = {{"../x/y.desktop", "y.desktop"},
                                                           {"~root", "_root"}};
    for (const auto& [name, saved] : pressed) {
        start_save(answer, "[104, 105]", name);
        ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30)) << name;
        keys_to(dialog, {"key", "Return"});
        ASSERT_TRUE(pump_until(finished, 30)) << "the dialog's answer never reached the page: " << name;
        EXPECT_EQ(answer, ok((work / saved).string()));
        EXPECT_EQ(vintrel::testing::read_text(work / saved), "hi");
        ASSERT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 10));
    }
    EXPECT_FALSE(fs::exists(world->home.path() / "x" / "y.desktop"));
    seam.take_presets();
}

// The question GTK asks before replacing a file, when it is showing.
GtkWidget* open_question() { return showing_window(GTK_TYPE_MESSAGE_DIALOG); }

TEST(SaveDownload, TheNativeDialogSavesARecordingWholeAndAsksBeforeReplacingIt) {
    const fs::path work = world->home.path() / "work";
    const size_t n = size_t(300) << 20;
    make_page_bytes("__rec", n);
    json answer;
    auto start = [&](const std::string& payload_js) { start_save(answer, payload_js, "clip 12.mp4"); };
    auto finished = [&] { return save_finished(answer); };
    GtkWidget* dialog = nullptr;

    start("window.__rec");
    ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 120))
        << "no dialog appeared";
    keys_to(dialog, {"key", "Return"});
    ASSERT_TRUE(pump_until(finished, 60)) << "the dialog's answer never reached the page";
    EXPECT_EQ(answer, ok((work / "clip 12.mp4").string()));
    EXPECT_TRUE(holds_page_bytes(work / "clip 12.mp4", n));
    EXPECT_TRUE(pump_until(nothing_held, 10));
    ASSERT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 10));
    ASSERT_TRUE(eval_json(*world->main, "window.__rec = undefined; return 1;").ok());

    // The same name again: GTK asks first, in a question of its own loop; it is watched from a timer that
    // runs inside that loop, which records it and, once it has the focus, answers it with Escape.
    struct Watch {
        std::string text;
        std::optional<vintrel::testing::Process> escape;
    } watch;
    const guint timer = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            GtkWidget* q = open_question();
            if (!q || w->escape) return G_SOURCE_CONTINUE;
            if (w->text.empty()) {
                gchar* raw = nullptr;
                g_object_get(q, "text", &raw, nullptr);
                const shell::glib::Chars text(raw);
                w->text = text ? text.get() : "?";
            }
            if (has_focus(q)) w->escape = start_keys({"key", "Escape"});
            return G_SOURCE_CONTINUE;
        },
        &watch);
    start("[104, 105]");
    ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30));
    keys_to(dialog, {"key", "Return"});
    EXPECT_TRUE(pump_until([&] { return watch.escape && !watch.escape->running(); }, 60))
        << (watch.text.empty() ? "no question was asked" : "the question never had the focus");
    g_source_remove(timer);
    EXPECT_NE(watch.text.find("clip 12.mp4"), std::string::npos) << "no question before replacing the file";
    ASSERT_TRUE(pump_until([] { return open_question() == nullptr; }, 10));
    EXPECT_FALSE(finished()) << "a no to the question leaves the dialog open";
    dialog = open_file_chooser();
    ASSERT_NE(dialog, nullptr);
    keys_to(dialog, {"key", "Escape"});
    ASSERT_TRUE(pump_until(finished, 30));
    EXPECT_EQ(answer, ok(nullptr));
    EXPECT_EQ(fs::file_size(work / "clip 12.mp4"), n) << "the file was not replaced";
    seam.take_presets();
}

// A save's dialog lives as long as the page that asked for it: when the page goes, or the call ends on the
// page's side (a navigation that never commits fails it), the dialog closes as a cancel and nothing is
// written, whatever the page was told.
TEST(SaveDownload, ADialogClosesWithItsPageAndNothingIsWritten) {
    const fs::path work = world->home.path() / "work";
    const struct {
        const char* name;
        const char* leave_js;  // what the page does with the dialog open
        const char* lands_at;  // the query the window shows afterwards
        bool stays = false;    // the page stays, so it hears how its call ended
    } cases[] = {
        {"reloaded.bin", "location.reload()", "?saving"},
        {"linked.bin",
         "const a = document.createElement('a'); a.href = '/?linked'; document.body.append(a); "
         "a.click()",
         "?linked"},
        {"redirected.bin", "location.href = '/moved'", "?redirected"},
        {"refreshed.bin",
         "document.head.insertAdjacentHTML('beforeend', "
         "'<meta http-equiv=\"refresh\" content=\"0; url=/?refreshed\">')",
         "?refreshed"},
        {"no-content.bin", "location.href = '/nothing'", "?refreshed", true},
        {"stopped.bin", "window.stop()", "?refreshed", true},
    };
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?saving").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?saving"); }, 30));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json answer;
        // The page is marked, so that a page loaded anew at the same address shows.
        ASSERT_TRUE(eval_json(*world->main, "window.__row = 1; return 1;").ok());
        start_save(answer, "[104, 105]", c.name);
        ASSERT_TRUE(pump_until([] { return open_file_chooser() != nullptr; }, 30)) << "no dialog appeared";
        ASSERT_TRUE(eval_json(*world->main, std::string(c.leave_js) + "; return 1;").ok());
        EXPECT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 30))
            << "the dialog outlived the call of its page";
        ASSERT_TRUE(pump_until(
            [&] {
                auto r = eval_json(*world->main, "typeof window.__row", 2);
                return page_at(c.lands_at) && r.ok() && *r == (c.stays ? "number" : "undefined");
            },
            30));
        // A page that stays is told its call failed; the file is not there either way.
        if (c.stays) {
            EXPECT_TRUE(pump_until([&] { return save_finished(answer); }, 30)) << "the call never settled";
        }
        if (save_finished(answer)) {
            EXPECT_TRUE(answer.contains("err")) << answer;
        }
        EXPECT_FALSE(fs::exists(work / c.name));
    }
    EXPECT_TRUE(pump_until(nothing_held, 10));
    seam.take_presets();
}

// The page goes while GTK asks, in a loop of its own, whether to replace a file (it reloads, or its
// process ends): the question closes with the dialog, and nothing is written.
TEST(SaveDownload, TheReplaceQuestionGoesWithItsPage) {
    const fs::path work = world->home.path() / "work";
    std::ofstream(work / "asked.bin") << "old";
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?asking").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?asking"); }, 30));
    // Watched from a timer that runs inside the question's loop: once the question shows, the page goes;
    // once the dialog has closed, a question still there at a later turn of the loop has outlived it,
    // and is answered with Replace, as a person would.
    struct Watch {
        bool kill = false;
        bool left = false;
        GtkWidget* question = nullptr;  // weak: null once it is gone
        int turns_since_closed = -1;
        bool outlived = false;
    };
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "its process ends" : "it reloads");
        Watch watch{.kill = kill};
        json answer;
        start_save(answer, "[104, 105]", "asked.bin");
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(pump_until([&] { return (dialog = open_file_chooser()) != nullptr; }, 30));
        const guint timer = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                if (!w->left) {
                    GtkWidget* q = open_question();
                    if (!q) return G_SOURCE_CONTINUE;
                    w->question = q;
                    g_object_add_weak_pointer(G_OBJECT(q), reinterpret_cast<gpointer*>(&w->question));
                    w->left = w->kill ? vintrel::testing::kill_page_processes(getpid()) >= 1
                                      : world->main->eval("location.reload()").ok();
                    return G_SOURCE_CONTINUE;
                }
                if (w->turns_since_closed < 0 && open_file_chooser() != nullptr) return G_SOURCE_CONTINUE;
                if (++w->turns_since_closed < 2 || !w->question || w->outlived) return G_SOURCE_CONTINUE;
                w->outlived = true;
                gtk_dialog_response(GTK_DIALOG(w->question), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_CONTINUE;
            },
            &watch);
        keys_to(dialog, {"key", "Return"});
        EXPECT_TRUE(pump_until(
            [&] {
                return watch.turns_since_closed >= 2 && !watch.question && open_file_chooser() == nullptr;
            },
            60));
        g_source_remove(timer);
        if (watch.question)
            g_object_remove_weak_pointer(G_OBJECT(watch.question),
                                         reinterpret_cast<gpointer*>(&watch.question));
        EXPECT_TRUE(watch.left) << "no question was asked";
        EXPECT_FALSE(watch.outlived) << "the question outlived its dialog";
        EXPECT_EQ(open_question(), nullptr);
        ASSERT_TRUE(pump_until([] { return page_at("?asking"); }, 60));
        EXPECT_EQ(vintrel::testing::read_text(work / "asked.bin"), "old");
        EXPECT_TRUE(pump_until(nothing_held, 10));
    }
    seam.take_presets();
}

// Marks the page, so that a page loaded anew shows by the mark's absence.
void mark_page() { ASSERT_TRUE(eval_json(*world->main, "window.__mark = 1; return 1;").ok()); }
bool fresh_page_at(const std::string& search) {
    auto r = eval_json(*world->main,
                       "location.search + '|' + typeof window.__SHELL__ + '|' + typeof window.__mark", 2);
    return r.ok() && *r == search + "|object|undefined";
}

// Shows the served page at a query of its own (a navigation to the address shown could be taken for done
// before it is), marked; the query.
std::string open_marked_page() {
    static int pages = 0;
    const std::string search = "?page" + std::to_string(++pages);
    EXPECT_TRUE(world->main->navigate(world->site->base() + "/" + search).ok());
    EXPECT_TRUE(pump_until([&] { return page_at(search); }, 30));
    mark_page();
    return search;
}

TEST(PageProcess, AKilledPageProcessBringsThePageBackAndItsCallsAnswer) {
    const std::string search = open_marked_page();
    ASSERT_GE(vintrel::testing::kill_page_processes(getpid()), 1);
    ASSERT_TRUE(pump_until([&] { return fresh_page_at(search); }, 60)) << "the page never came back";
    EXPECT_EQ(invoke("get_keep_awake"), ok(false));
}

TEST(PageProcess, AKilledPageProcessClosesItsSaveDialogAndNothingIsWritten) {
    const fs::path work = world->home.path() / "work";
    const std::string search = open_marked_page();
    json answer;
    start_save(answer, "[104, 105]", "killed.bin");
    ASSERT_TRUE(pump_until([] { return open_file_chooser() != nullptr; }, 30)) << "no dialog appeared";
    ASSERT_GE(vintrel::testing::kill_page_processes(getpid()), 1);
    EXPECT_TRUE(pump_until([] { return open_file_chooser() == nullptr; }, 30))
        << "the dialog outlived the page's process";
    ASSERT_TRUE(pump_until([&] { return fresh_page_at(search); }, 60)) << "the page never came back";
    EXPECT_FALSE(fs::exists(work / "killed.bin"));
    EXPECT_EQ(invoke("get_keep_awake"), ok(false));
    EXPECT_TRUE(pump_until(nothing_held, 10));
    seam.take_presets();
}

// What this process writes to its standard error from now on, the window's own words among it; the
// test's stderr is put back at the end.
class StderrCapture {
public:
    StderrCapture() : file_(world->home.path() / ("stderr-" + std::to_string(++count_) + ".txt")) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fputs(text().c_str(), stderr);
    }
    std::string text() const { return vintrel::testing::read_text(file_); }

private:
    static inline int count_ = 0;
    fs::path file_;
    int saved_ = -1;
};

// Kills the page's process and waits for what the window shows next: the page loaded anew, or the page
// that says it stopped (which of the two).
bool kill_and_see_stopped(const std::string& search) {
    mark_page();
    EXPECT_GE(vintrel::testing::kill_page_processes(getpid()), 1);
    bool stopped = false;
    EXPECT_TRUE(pump_until(
        [&] {
            auto r = eval_json(*world->main, "document.title + '|' + typeof window.__mark", 2);
            stopped = r.ok() && *r == "Page stopped|undefined";
            return stopped || fresh_page_at(search);
        },
        60));
    return stopped;
}

// A page whose process ends each time right after it is loaded again is not loaded for ever: the window
// says why instead and how to bring the interface back, and a navigation brings a page back. The page
// that says so is shown again when its own process ends, but not for ever either.
TEST(PageProcess, APageWhoseProcessKeepsEndingAtOnceIsNotReloadedAgain) {
    const std::string search = open_marked_page();
    bool stopped = false;
    for (int kills = 0; kills < 4 && !stopped; ++kills) stopped = kill_and_see_stopped(search);
    EXPECT_TRUE(stopped) << "reloaded again and again";
    auto text = eval_json(*world->main, "document.body.innerText", 10);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->get<std::string>().find("it is not loaded again by itself"), std::string::npos) << *text;
    // The program's own advice, given by the test's window options.
    EXPECT_NE(text->get<std::string>().find(STOPPED_PAGE_ADVICE), std::string::npos) << *text;

    // That page's own process ending shows it again, twice; the third end within the minute leaves the
    // window without a page.
    StderrCapture err;
    for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(again);
        ASSERT_TRUE(kill_and_see_stopped("?none")) << "the page that says why was not shown again";
    }
    mark_page();
    ASSERT_GE(vintrel::testing::kill_page_processes(getpid()), 1);
    EXPECT_TRUE(pump_until([&] { return err.text().find("not shown again") != std::string::npos; }, 60))
        << err.text();
    EXPECT_EQ(vintrel::testing::engine_processes(getpid()).size(), 1u) << "only the network process is left";

    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?fresh").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?fresh"); }, 30));
    EXPECT_EQ(invoke("get_keep_awake"), ok(false));
}

// A page that takes long to load and then loses its process at once, each time, is not loaded for ever:
// the time the loads take does not count, however long they are (here longer than the 10 s after which
// each end used to count as the first).
TEST(PageProcess, APageSlowToLoadWhoseProcessEndsRightAfterIsNotReloadedForEver) {
    shell::testing::LoopbackServer slow([](auto& c) {
        std::this_thread::sleep_for(std::chrono::seconds(11));
        const std::string page = "<!doctype html><title>slow</title><body>slow to load</body>";
        c.send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(page.size()) + "\r\n\r\n" + page);
    });
    ASSERT_TRUE(world->main->navigate(slow.base() + "/?slow").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?slow"); }, 60));
    bool stopped = false;
    for (int kills = 0; kills < 4 && !stopped; ++kills) stopped = kill_and_see_stopped("?slow");
    EXPECT_TRUE(stopped) << "reloaded again and again";
    // Only the page's own requests count: the engine may ask the host for more (a favicon).
    std::string asked;
    int page_loads = 0;
    for (const auto& head : slow.heads()) {
        asked += head.substr(0, head.find('\r')) + "; ";
        if (head.rfind("GET /?slow ", 0) == 0) ++page_loads;
    }
    EXPECT_EQ(page_loads, 3) << "each reload asks for the page: " << asked;
    ASSERT_TRUE(world->main->navigate(world->site->base() + "/?fresh-after-slow").ok());
    ASSERT_TRUE(pump_until([] { return page_at("?fresh-after-slow"); }, 30));
}

TEST(Notifications, OnlyTitleAndBodyReachTheNotificationServer) {
    EXPECT_EQ(
        invoke("notify_show", "{title: 'Motion', image: 7}"),
        rejected(
            "invalid args `body` for command `notify_show`: command notify_show missing required key body"));
    EXPECT_EQ(
        invoke("notify_show", "{title: 'Motion', body: 'x', image: 7}"),
        rejected(
            "invalid args `image` for command `notify_show`: invalid type: integer `7`, expected a string"));
    EXPECT_EQ(invoke("notify_show", "{title: 'Motion', body: 'Cam 1 saw motion'}"), ok(nullptr));
    EXPECT_EQ(invoke("notify_show",
                     "{title: 'Motion', body: 'Cam 1 saw motion', image: '***not base64', "
                     "link: '#/recordings'}"),
              ok(nullptr));
    EXPECT_EQ(invoke("notify_show", "{title: '', body: 'no title', image: null, link: null}"), ok(nullptr));
    ASSERT_TRUE(pump_until([] { return notifications().size() >= 3; }, 20));
    pump_until([] { return false; }, 0.3);

    const json base{{"app_name", "Vintrel"},    {"replaces_id", 0},       {"app_icon", ""},
                    {"actions", json::array()}, {"hints", json::array()}, {"expire_timeout", -1}};
    std::multiset<std::string> seen;
    for (json n : notifications()) {
        seen.insert(n["summary"].get<std::string>() + "|" + n["body"].get<std::string>());
        n.erase("summary");
        n.erase("body");
        EXPECT_EQ(n, base);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"Motion|Cam 1 saw motion", "Motion|Cam 1 saw motion",
                                                "|no title"}));

    EXPECT_EQ(invoke("notify_permission", "{request: true}"), ok("granted"));
    EXPECT_EQ(invoke("notify_permission", "{request: false}"), ok("granted"));
    EXPECT_EQ(
        invoke("notify_permission", "{}"),
        rejected("invalid args `request` for command `notify_permission`: command notify_permission missing "
                 "required key request"));
    EXPECT_EQ(
        invoke("notify_permission", "{request: 'yes'}"),
        rejected("invalid args `request` for command `notify_permission`: invalid type: string \"yes\", "
                 "expected a boolean"));
    EXPECT_EQ(invoke("open_notification_settings", "{any: 1}"), rejected("not supported"));

    // Without a notification server the call still succeeds and nothing else happens.
    world->notifier.signal(SIGTERM);
    world->notifier.wait(std::chrono::seconds(10));
    EXPECT_EQ(invoke("notify_show", "{title: 'a', body: 'b'}"), ok(nullptr));
    EXPECT_EQ(invoke("get_keep_awake"), ok(false)) << "the page keeps working";
}

}  // namespace
