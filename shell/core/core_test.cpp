// The shell core in a real X display (Xvfb) with the real WebKit web view: windows, the asset origin,
// and the page -> native -> page call path.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "shell/base/panic.hpp"
#include "shell/core/app.hpp"
#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/core/testing/gui.hpp"

namespace {

using nlohmann::json;

// Runs once in the window and reports every outcome through a final 'report' call; each attempt()
// records either {ok: value} or {err: reason}, so a rejected call never stops the later ones.
const char* TEST_PAGE = R"HTML(<!doctype html><html><body><script>
async function attempt(p) { try { return {ok: await p}; } catch (e) { return {err: e}; } }
async function go() {
  const out = {};
  out.echo = await attempt(__SHELL__.invoke('echo', {a: 1, s: 'caf\u00e9'}));
  out.nope = await attempt(__SHELL__.invoke('nope', {}));
  out.missing = await attempt(__SHELL__.invoke('plugin:missing|x', {}));
  out.unknown = await attempt(__SHELL__.invoke('plugin:echoer|unknown', {}));
  out.plugin = await attempt(__SHELL__.invoke('plugin:echoer|hello', {}));
  // A JSON payload of unannounced length up to its bound crosses whole, parsed off the GUI thread; one
  // past it is refused before it is sent.
  const long = 'x'.repeat(1024 * 1024 - 16) + '\u00e9';
  out.long = await attempt(__SHELL__.invoke('echo', {s: long}).then(v => v.args.s === long));
  out.tooLong = await attempt(__SHELL__.invoke('echo', {s: long + 'xxxxxxx'}));
  // Large enough to cross in parts, some of them at once.
  const bytes = new Uint8Array(20 * 1024 * 1024 + 7);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
  out.raw = await attempt(__SHELL__.invoke('raw', bytes, {headers: {'x-filename': 'clip.mp4'}}));
  // A view into a larger buffer carries only its own bytes.
  out.view = await attempt(__SHELL__.invoke('raw', bytes.subarray(5, 12)));
  // The bridge's own headers cannot be set through invoke(): nothing is sent.
  out.badpart = await attempt(__SHELL__.invoke('spy', bytes.subarray(0, 10), {headers: {
    'X-Shell-Upload': 'nope', 'X-Shell-Upload-Total': '20', 'X-Shell-Upload-Offset': '10'}}));
  // A forged key and a GET never reach the program.
  out.forged = await attempt(Promise.race([
    fetch('ipc://localhost/spy', {method: 'POST', body: '{}', headers: {'X-Shell-Invoke-Key': 'forged'}}),
    new Promise(r => setTimeout(() => r('no answer'), 300))]));
  out.get = await attempt(fetch('ipc://localhost/spy').then(r => r.status));
  await __SHELL__.invoke('report', out);
}
go();
</script></body></html>)HTML";

// State written by the invoke handler, which may run off the test thread; mu guards all of it.
struct Recorder {
    std::mutex mu;
    std::optional<json> report;
    std::vector<shell::CommandCall> calls;  // copies without responders
    int spy = 0;
};
Recorder rec;

class Echoer final : public shell::Component {
public:
    std::string name() const override { return "echoer"; }
    // Returns false for any other command of the plugin, which the page sees as "Command unknown
    // not found".
    bool handle(shell::App&, const std::string& command, shell::CommandCall& call) override {
        if (command != "hello") return false;
        call.responder->resolve("hello from " + call.window_label);
        return true;
    }
};

shell::App* g_app = nullptr;

using shell::testing::pump_until;

class CoreEnv : public testing::Environment {
public:
    // Builds one app shared by every test in this binary, with an Echoer plugin, a handler for the
    // page's commands and one compressed asset serving index.html.
    void SetUp() override {
        shell::Builder b;
        b.plugin(std::make_shared<Echoer>());
        b.invoke_handler([](shell::App&, shell::CommandCall& call) {
            std::lock_guard lock(rec.mu);
            shell::CommandCall copy = call;
            // Responders are dropped from the stored copies so that rec.calls holds no answer of a
            // call.
            copy.responder.reset();
            rec.calls.push_back(copy);
            if (call.command == "echo") {
                call.responder->resolve(
                    json{{"args", call.json()}, {"origin", call.origin}, {"local", call.local}});
            } else if (call.command == "raw") {
                // Answer from another thread, as a task would.
                auto r = call.responder;
                // A large body comes in a file.
                std::string bytes = call.payload.index() == 2
                                        ? std::get<2>(call.payload)->read_all().value_or("unreadable")
                                        : call.raw();
                // Payload alternative 2 is read from a file: a large body arrives that way, and
                // "unreadable" marks a failed read.
                size_t size = bytes.size();
                unsigned sum = 0;
                // Wraps modulo 2^32 as unsigned; expected_sum computes the same hash over the
                // page's byte pattern.
                for (unsigned char c : bytes) sum = sum * 33 + c;
                std::string name = call.headers["x-filename"];
                std::thread([r, size, sum, name] {
                    r->resolve(json{{"size", size}, {"sum", sum}, {"name", name}});
                }).detach();
            } else if (call.command == "report") {
                rec.report = call.json();
                call.responder->resolve(nullptr);
            } else if (call.command == "spy") {
                ++rec.spy;
                call.responder->resolve(nullptr);
            } else {
                // The handler gives up on an unknown command, which the page receives as "Command
                // nope not found".
                return false;
            }
            return true;
        });
        shell::AppContext context;
        context.config.identifier = "org.example.shelltest";
        context.config.product_name = "ShellTest";
        // Both the buffer and the entry are static: the asset table refers to them by pointer and
        // span, so they must outlive SetUp.
        static std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(std::strlen(TEST_PAGE)));
        size_t size = compressed.size();
        ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                          std::strlen(TEST_PAGE), reinterpret_cast<const uint8_t*>(TEST_PAGE),
                                          &size, compressed.data()));
        // The entry carries the compressed bytes with their compressed size, and also the page's
        // original length.
        static shell::AssetEntry entry{"/index.html", "text/html", compressed.data(), size,
                                       std::strlen(TEST_PAGE)};
        context.assets = shell::AssetTable(std::span<const shell::AssetEntry>(&entry, 1));
        auto built = b.build(std::move(context));
        ASSERT_TRUE(built.ok()) << built.error();
        g_app = new shell::App(*built);
    }
};

const auto* env = testing::AddGlobalTestEnvironment(new CoreEnv);

// Mirrors the page's byte pattern (i * 31) & 255 and the handler's hash over indexes [from, n).
// Example: subarray(5, 12) covers indexes 5 to 11, so 7 bytes, and expected_sum(12, 5) hashes just
// those.
unsigned expected_sum(size_t n, size_t from = 0) {
    unsigned sum = 0;
    for (size_t i = from; i < n; ++i) sum = sum * 33 + static_cast<unsigned char>((i * 31) & 255);
    return sum;
}

TEST(Bridge, PageCallsReachHandlersAndRepliesSettlePromises) {
    auto w = g_app->create_window({.label = "main",
                                   .url = shell::WebviewUrl::app("index.html"),
                                   .title = "t",
                                   .width = 400,
                                   .height = 300,
                                   .visible = true});
    ASSERT_TRUE(w.ok()) << w.error();
    // Runs the GUI loop until the page's final 'report' call has been recorded.
    ASSERT_TRUE(pump_until([] {
        std::lock_guard l(rec.mu);
        return rec.report.has_value();
    })) << "the page never reported";
    json r = *rec.report;
    EXPECT_EQ(r["echo"]["ok"]["args"], (json{{"a", 1}, {"s", "caf\u00e9"}}));
    EXPECT_EQ(r["echo"]["ok"]["origin"], "app://localhost");
    EXPECT_EQ(r["echo"]["ok"]["local"], true);
    EXPECT_EQ(r["nope"]["err"], "Command nope not found");
    EXPECT_EQ(r["missing"]["err"], "plugin missing not found");
    EXPECT_EQ(r["unknown"]["err"], "Command unknown not found");
    EXPECT_EQ(r["plugin"]["ok"], "hello from main");
    EXPECT_EQ(r["long"]["ok"], true);
    // The payload of 'long' plus seven bytes is past the bound, so the page API refuses it before
    // sending.
    EXPECT_EQ(r["tooLong"]["err"], "the call's JSON payload is too large");
    const size_t n = 20 * 1024 * 1024 + 7;
    EXPECT_EQ(r["raw"]["ok"]["size"], n);
    EXPECT_EQ(r["raw"]["ok"]["sum"], expected_sum(n));
    EXPECT_EQ(r["raw"]["ok"]["name"], "clip.mp4");
    EXPECT_EQ(r["view"]["ok"]["size"], 7);
    EXPECT_EQ(r["view"]["ok"]["sum"], expected_sum(12, 5));
    EXPECT_EQ(r["badpart"]["err"], "header X-Shell-Upload cannot be set by a page");
    // The forged key gets no answer at all, so the 300 ms timeout wins the race.
    EXPECT_EQ(r["forged"]["ok"], "no answer");
    EXPECT_EQ(r["get"]["ok"], 405);
    // Neither the headers of badpart, the forged key nor the GET got a call to the handler.
    EXPECT_EQ(rec.spy, 0);
    // The bridge's own headers have done their work before a call reaches a handler.
    for (const auto& call : rec.calls)
        for (const auto& [name, _] : call.headers) EXPECT_NE(name.rfind("x-shell-", 0), 0u) << name;
    ASSERT_TRUE(w->destroy().ok());
    // Waits for the window to go, so that the next test can reuse the app.
    pump_until([] { return !g_app->get_window("main"); });
}

TEST(Window, CloseRequestCanBePreventedAndQueriesAnswer) {
    auto w = g_app->create_window({.label = "w2",
                                   .url = shell::WebviewUrl::app("index.html"),
                                   .title = "t",
                                   .width = 300,
                                   .height = 200,
                                   .visible = false});
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_FALSE(*w->is_visible());
    EXPECT_EQ(g_app->create_window({.label = "w2"}).error(), "a window with label `w2` already exists");
    std::vector<shell::WindowEvent::Kind> seen;
    // The hook holds its own copy of the window handle and hides the window instead of letting it
    // close.
    ASSERT_TRUE(w->on_event([&seen, w = *w](const shell::WindowEvent& e) {
                     seen.push_back(e.kind);
                     if (e.kind == shell::WindowEvent::Kind::CloseRequested) {
                         e.prevent_close();
                         (void)w.hide();
                     }
                 }).ok());
    ASSERT_TRUE(w->show().ok());
    EXPECT_TRUE(*w->is_visible());
    ASSERT_TRUE(w->close().ok());
    EXPECT_TRUE(pump_until([&] { return !*w->is_visible(); }));
    // The prevented close left the window registered, only hidden.
    EXPECT_TRUE(g_app->get_window("w2").has_value());
    EXPECT_NE(std::find(seen.begin(), seen.end(), shell::WindowEvent::Kind::CloseRequested), seen.end());

    // From another thread the calls are carried to the GUI thread; the caller waits for queries.
    std::atomic<bool> done = false;
    shell::Result<bool> visible = false;
    std::thread t([&] {
        (void)w->show();
        visible = w->is_visible();
        done = true;
    });
    // The test thread keeps pumping the GUI loop while the other thread waits: its show and
    // is_visible are carried to the GUI thread, and its query waits for an answer that comes only
    // while the loop runs.
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    t.join();
    ASSERT_TRUE(visible.ok());
    EXPECT_TRUE(*visible);

    ASSERT_TRUE(w->destroy().ok());
    EXPECT_FALSE(g_app->get_window("w2").has_value());
    // Once destroyed, a window handle fails every call.
    EXPECT_FALSE(w->show().ok());
}

TEST(Window, NavigatesAndReportsItsAddress) {
    auto w =
        g_app->create_window({.label = "nav", .url = shell::WebviewUrl::app("index.html"), .visible = false});
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w->url(), "app://localhost/index.html");
    ASSERT_TRUE(w->navigate("app://localhost/index.html#/live").ok());
    // The address changes only after the engine has handled the navigation, so the test pumps
    // until it sees the fragment.
    EXPECT_TRUE(pump_until([&] { return *w->url() == "app://localhost/index.html#/live"; }));
    // An external address that does not parse makes create_window fail.
    EXPECT_FALSE(
        g_app->create_window({.label = "bad", .url = shell::WebviewUrl::external("not a url")}).ok());
    (void)w->destroy();
}

}  // namespace
