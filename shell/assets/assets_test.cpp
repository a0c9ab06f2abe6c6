#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "shell/assets/assets.hpp"

namespace {

// A small table built the way the build tool builds one: each entry's content is its own key, so a
// lookup shows which entry answered.
class Fixture {
public:
    explicit Fixture(std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            const std::string content = key;
            std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
            auto& buf = buffers_.emplace_back(size);
            EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                              content.size(), reinterpret_cast<const std::uint8_t*>(key),
                                              &size, buf.data()));
            entries_.push_back({key, shell::mime_type_for(key), buf.data(), size, content.size()});
        }
    }
    shell::AssetTable table() const { return shell::AssetTable(entries_); }

private:
    std::deque<std::vector<std::uint8_t>> buffers_;
    std::vector<shell::AssetEntry> entries_;
};

std::string served(const shell::AssetTable& t, std::string_view path) {
    const auto a = t.get(path);
    return a ? std::string(a->bytes.begin(), a->bytes.end()) : "<none>";
}

TEST(AssetTable, FallbacksApplyInOrder) {
    const Fixture f{"/index.html", "/about.html",      "/about", "/guide/index.html",
                    "/guide.html", "/docs/index.html", "/app.js"};
    const auto t = f.table();
    const std::pair<const char*, const char*> cases[] = {
        {"about", "/about"},                  // exact key wins over ".html"
        {"/guide", "/guide.html"},            // ".html" wins over "/index.html"
        {"docs", "/docs/index.html"},         // folder index
        {"docs/", "/docs/index.html"},        // a folder path keeps one slash
        {"app.js", "/app.js"},                // leading slash added
        {"/app.js?v=2", "/app.js"},           // query dropped
        {"/app.js#x", "/app.js"},             // fragment dropped
        {"nothing/here.css", "/index.html"},  // last fallback
        {"", "/index.html"},                  // the origin's root
        {"/", "/index.html"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(served(t, path), key) << path;
    EXPECT_EQ(t.get("app.js")->mime_type, "text/javascript");
    EXPECT_EQ(t.get("about.html")->mime_type, "text/html");
}

TEST(AssetTable, WithoutAStartPageUnknownPathsFindNothing) {
    const Fixture f{"/about.html"};
    EXPECT_EQ(served(f.table(), "about"), "/about.html");
    EXPECT_FALSE(f.table().get("missing").has_value());
    EXPECT_FALSE(shell::AssetTable().get("index.html").has_value());
}

}  // namespace
