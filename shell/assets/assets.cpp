#include "shell/assets/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <string>

#include "shell/base/panic.hpp"

namespace shell {
namespace {

std::string normalise(std::string_view path) {
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    std::string key;
    if (path.empty() || path.front() != '/') key = "/";
    key += path;
    return key;
}

Asset decompress(const AssetEntry& e) {
    Asset out;
    out.mime_type = std::string(e.mime_type);
    out.bytes.resize(e.original_size);
    std::size_t decoded = out.bytes.size();
    // The stored size is known, so one call fills the buffer; a mismatch means the build produced a
    // broken table, which no caller can recover from.
    const auto rc = BrotliDecoderDecompress(e.size, e.data, &decoded, out.bytes.data());
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != e.original_size) {
        panic("embedded asset " + std::string(e.key) + " does not decompress");
    }
    return out;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
    const std::string key = normalise(path);
    // A handful of entries: a linear scan is all it takes.
    for (const auto& e : entries_) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
    const std::string key = normalise(path);
    // "/docs/" + "/index.html" would double the slash; a folder path already ends in one.
    const std::string folder_index = key + (key.back() == '/' ? "index.html" : "/index.html");
    const std::array<std::string, 4> candidates = {key, key + ".html", folder_index, "/index.html"};
    for (const auto& candidate : candidates) {
        if (const AssetEntry* e = find(candidate)) return decompress(*e);
    }
    return std::nullopt;
}

std::string_view mime_type_for(std::string_view file_name) {
    struct Kind {
        std::string_view ext, mime;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},      {".htm", "text/html"},   {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},    {".json", "application/json"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},   {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
        {".woff2", "font/woff2"},    {".txt", "text/plain"},  {".wasm", "application/wasm"},
    };
    for (const auto& k : kinds) {
        if (file_name.size() >= k.ext.size() && file_name.substr(file_name.size() - k.ext.size()) == k.ext) {
            return k.mime;
        }
    }
    return "application/octet-stream";
}

}  // namespace shell
