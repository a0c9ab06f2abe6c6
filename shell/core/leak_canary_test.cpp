// The leak suppressions of the sanitizer build must leave our own code reported. A child copy of this
// test opens a real web view whose page calls a command that leaks on purpose inside the bridge's
// handling; LeakSanitizer, with the project's own suppressions, must report that leak and nothing else.
// Built in the sanitizer build only.
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/base/glib.hpp"
#include "shell/core/app.hpp"
#include "shell/core/testing/gui.hpp"

namespace {

constexpr const char* CHILD = "SHELL_LEAK_CANARY_CHILD";
constexpr std::size_t LEAKED_BYTES = 4242;

const char* PAGE = R"HTML(<!doctype html><html><body><script>
__SHELL__.invoke('leak', {}).then(() => __SHELL__.invoke('done', {}));
</script></body></html>)HTML";

void* volatile g_sink = nullptr;

// Called by the page's command, inside the bridge's handling of the call. Never inlined, so the report
// names it.
__attribute__((noinline)) void leak_inside_page_command() {
    g_sink = std::malloc(LEAKED_BYTES);
    std::memset(g_sink, 1, LEAKED_BYTES);
    g_sink = nullptr;
}

TEST(LeakCanary, Child) {
    if (!std::getenv(CHILD)) GTEST_SKIP() << "runs as a child of the leak canary";
    static std::atomic<bool> done{false};
    shell::Builder builder;
    builder.invoke_handler([](shell::App&, shell::CommandCall& call) {
        if (call.command == "leak") {
            leak_inside_page_command();
        } else if (call.command == "done") {
            done = true;
        } else {
            return false;
        }
        call.responder->resolve(nullptr);
        return true;
    });
    shell::AppContext context;
    context.config.identifier = "org.example.leakcanary";
    context.config.product_name = "LeakCanary";
    std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(std::strlen(PAGE)));
    size_t size = compressed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                      std::strlen(PAGE), reinterpret_cast<const uint8_t*>(PAGE), &size,
                                      compressed.data()));
    const shell::AssetEntry entry{"/index.html", "text/html", compressed.data(), size, std::strlen(PAGE)};
    context.assets = shell::AssetTable(std::span<const shell::AssetEntry>(&entry, 1));
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error();
    auto window = app->create_window({.label = "main", .url = shell::WebviewUrl::app("index.html")});
    ASSERT_TRUE(window.ok()) << window.error();
    ASSERT_TRUE(shell::testing::pump_until([] { return done.load(); })) << "the page never called";
    ASSERT_TRUE(window->destroy().ok());
    shell::testing::pump_until([&] { return !app->get_window("main"); });
}

TEST(LeakCanary, ALeakInAPageCommandIsReportedWithTheProjectsSuppressions) {
    if (std::getenv(CHILD)) GTEST_SKIP();
    // The child gets the suppressions and unwinding that the test script sets for every test, whatever
    // this process was started with.
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, CHILD, "1", TRUE);
    env = g_environ_setenv(env, "ASAN_OPTIONS", "fast_unwind_on_malloc=0", TRUE);
    env = g_environ_setenv(env, "LSAN_OPTIONS",
                           "suppressions=" VINTREL_LSAN_SUPPRESSIONS ":print_suppressions=1", TRUE);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=LeakCanary.Child", nullptr};
    gchar *out = nullptr, *err = nullptr;
    int status = -1;
    const bool spawned = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr,
                                      nullptr, &out, &err, &status, nullptr);
    g_strfreev(env);
    const shell::glib::Chars out_text(out), err_text(err);
    ASSERT_TRUE(spawned);
    const std::string output = std::string(out ? out : "") + (err ? err : "");
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_NE(output.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << output;
    const auto leak = output.find("Direct leak of " + std::to_string(LEAKED_BYTES) + " byte(s)");
    ASSERT_NE(leak, std::string::npos) << output;
    EXPECT_NE(output.find("leak_inside_page_command", leak), std::string::npos) << output;
    // Ours is the only leak left, and the suppressions file was read (the engine's own allocations
    // matched it).
    EXPECT_NE(output.find("SUMMARY: AddressSanitizer: " + std::to_string(LEAKED_BYTES) +
                          " byte(s) leaked in 1 allocation(s)."),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Suppressions used:"), std::string::npos) << output;
}

}  // namespace
