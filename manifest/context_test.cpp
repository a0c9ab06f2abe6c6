/*
 * Tests the compiled-in manifest against the source tree and checks the context builder. The tests
 * compare the embedded start page with ui/index.html and check each configuration and package
 * field of the built context. They also check the single updater component setting and compare the
 * default window icon with a gdk-pixbuf decode of the same PNG. Finally they expect error results
 * for edited configuration texts and check the version rule behind updates_enabled.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manifest/context.hpp"
#include "manifest/embedded.hpp"
#include "shell/base/glib.hpp"

namespace {

// Reads a whole file as bytes; a missing file fails the test but still returns an empty string, so
// the caller's comparisons also run and fail.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns bytes into a string so that equality failures print readable text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(StartPageAssets, EveryPathEndsAtTheStartPage) {
    const std::string page = read_file(VINTREL_UI_DIR "/index.html");
    const shell::AssetTable table = vintrel::embedded_assets();
    ASSERT_NE(table.find("/index.html"), nullptr);
    // The stored entry is smaller than the file because the table holds it compressed, while get
    // returns the decompressed bytes compared below.
    EXPECT_LT(table.find("/index.html")->size, page.size());  // stored compressed
    // Exact key with and without the slash, via ".html", and the last fallback for unknown paths.
    for (const char* path : {"index.html", "/index.html", "index", "/index", "missing", "", "/", "a/b/c.js",
                             "/index.html?x=1#top"}) {
        // Every path, including empty, nested, unknown and query-suffixed ones, must resolve to
        // the full start page with the HTML MIME type.
        const auto asset = table.get(path);
        ASSERT_TRUE(asset.has_value()) << path;
        EXPECT_EQ(asset->bytes.size(), page.size()) << path;
        EXPECT_EQ(text(asset->bytes), page) << path;
        EXPECT_EQ(asset->mime_type, "text/html") << path;
    }
}

TEST(AppContext, CarriesTheCompiledInConfiguration) {
    // build_app_context panics on a bad configuration, so reaching the checks also shows that the
    // embedded text parses.
    const shell::AppContext ctx = vintrel::build_app_context(vintrel::embedded_assets());
    const shell::AppConfig& c = ctx.config;
    EXPECT_EQ(c.product_name, "Vintrel");
    EXPECT_EQ(c.main_binary_name, "Vintrel");
    EXPECT_EQ(c.version, "2026.1001.553");
    EXPECT_EQ(c.identifier, "com.vintrel.desktop");
    EXPECT_TRUE(c.app.windows.empty());
    EXPECT_TRUE(c.app.with_global_api);
    // read_config never sets csp or dev_csp, so both stay empty.
    EXPECT_FALSE(c.app.csp.has_value());
    EXPECT_FALSE(c.app.dev_csp.has_value());
    EXPECT_EQ(c.build.frontend_dist, "../ui");
    EXPECT_TRUE(c.bundle.active);
    EXPECT_EQ(c.bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.bundle.external_bin,
              (std::vector<std::string>{"binaries/vintrel-server", "binaries/ffmpeg"}));

    const shell::PackageInfo& p = ctx.package_info;
    EXPECT_EQ(p.name, "Vintrel");
    EXPECT_EQ(p.version.to_string(), "2026.1001.553");
    EXPECT_EQ(p.version.major, 2026u);
    EXPECT_EQ(p.version.minor, 1001u);
    EXPECT_EQ(p.version.patch, 553u);
    EXPECT_TRUE(p.version.pre.empty());
    EXPECT_TRUE(p.version.build.empty());
    // The authors field is an empty string, yet it must be present, since pkg.at("authors") throws
    // when it is missing.
    EXPECT_EQ(p.authors, "");
    EXPECT_EQ(p.description, "Desktop app for Vintrel");
    EXPECT_EQ(p.package_name, "vintrel-desktop");
    EXPECT_TRUE(vintrel::updates_enabled(p));

    // app_context_from_json leaves app_icon and tray_icon unset; only default_window_icon is
    // filled.
    EXPECT_FALSE(ctx.app_icon.has_value());
    EXPECT_FALSE(ctx.tray_icon.has_value());
    EXPECT_NE(ctx.assets.find("index.html"), nullptr);
}

TEST(AppContext, UpdaterIsTheOnlyComponentSetting) {
    const shell::AppContext ctx = vintrel::build_app_context(vintrel::embedded_assets());
    const auto& plugins = ctx.config.plugins;
    // Exactly one component entry exists; plugin_config returns null for a component without an
    // entry, such as fs.
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(ctx.config.plugin_config("fs"), nullptr);
    const nlohmann::ordered_json* updater = ctx.config.plugin_config("updater");
    ASSERT_NE(updater, nullptr);

    std::vector<std::string> keys;
    for (const auto& [key, value] : updater->items()) keys.push_back(key);
    // The key order is checked, which relies on ordered_json keeping insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

    const auto& endpoints = updater->at("endpoints");
    ASSERT_TRUE(endpoints.is_array());
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string endpoint = endpoints[0].get<std::string>();
    // The endpoint must be an https URL ending in /latest.json, and no unfilled {{ placeholder may
    // remain from the build's substitution.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
    EXPECT_EQ(endpoint.find("{{"), std::string::npos);
    EXPECT_EQ(updater->at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater->at("windows"), nlohmann::ordered_json({{"installMode", "passive"}}));
}

TEST(AppContext, DefaultWindowIconIsTheTrayPngDecoded) {
    const std::string png = read_file(VINTREL_ICONS_DIR "/32x32.png");
    const auto tray = vintrel::tray_icon_png();
    EXPECT_EQ(std::string(tray.begin(), tray.end()), png);

    shell::glib::Error error;
    const shell::glib::Object<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_file(VINTREL_ICONS_DIR "/32x32.png", error.out()));
    ASSERT_TRUE(pixbuf) << error.text("");
    // With an alpha channel each pixel is four bytes, so w*4 below is the useful width of a row.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
    // Rows are copied without their rowstride padding, w*4 bytes each: 32*4 = 128 bytes per row
    // and 32*128 = 4096 bytes in all.
    const int w = gdk_pixbuf_get_width(pixbuf.get()), h = gdk_pixbuf_get_height(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < h; ++y)
        expected.insert(expected.end(), pixels + y * stride, pixels + y * stride + w * 4);

    const shell::AppContext ctx = vintrel::build_app_context(vintrel::embedded_assets());
    ASSERT_TRUE(ctx.default_window_icon.has_value());
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    EXPECT_EQ(ctx.default_window_icon->height, 32u);
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(ctx.default_window_icon->rgba, expected);
}

TEST(AppContext, BadConfigurationIsAnError) {
    const std::string good(vintrel::embedded::config_json());
    // Replaces only the first occurrence; the searched text must exist, because replace throws
    // out_of_range when it is given npos.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string json, error_part;
    };
    // The leading-zero and v-prefixed versions are valid JSON but fail the version check. A
    // renamed required key fails as a configuration error, and so does plugins turned into 5 while
    // the old object moves under the key x. Truncated text also fails as a configuration error.
    const Case cases[] = {
        {with("\"2026.1001.553\"", "\"2026.01.553\""), "invalid version \"2026.01.553\""},
        {with("\"2026.1001.553\"", "\"v2026.1001.553\""), "invalid version"},
        {with("\"identifier\"", "\"ident\""), "invalid configuration"},
        {with("\"plugins\": {", "\"plugins\": 5, \"x\": {"), "invalid configuration"},
        {"{", "invalid configuration"},
    };
    for (const auto& c : cases) {
        auto ctx = vintrel::app_context_from_json(c.json, vintrel::embedded_assets());
        ASSERT_FALSE(ctx.ok()) << c.json;
        EXPECT_NE(ctx.error().find(c.error_part), std::string::npos) << ctx.error();
    }
}

TEST(AppContext, UpdatesAreOffOnlyForVersionZero) {
    const std::pair<const char*, bool> cases[] = {
        {"0.0.0", false}, {"0.0.0-rc.1", false}, {"0.0.1", true}, {"0.1.0", true}, {"1.0.0", true}};
    for (const auto& [text, enabled] : cases) {
        shell::PackageInfo info;
        // Dereferences without a check, so every case text must be a valid version.
        info.version = *shell::Version::parse(text);
        EXPECT_EQ(vintrel::updates_enabled(info), enabled) << text;
    }
}

}  // namespace
