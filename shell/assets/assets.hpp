// The program's own pages, compiled in. A build-time tool stores every file of the front-end folder
// brotli-compressed in a constant table of AssetEntry; AssetTable looks paths up in it and hands back the
// decompressed bytes on every request (nothing is cached, nothing is read from disk). No
// content-security-policy is attached to any asset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One compiled-in file. `key` is the file's path below the front-end folder with a leading slash
// ("/index.html"); `data` holds `size` brotli-compressed bytes that expand to `original_size` bytes.
struct AssetEntry {
    std::string_view key;
    std::string_view mime_type;
    const std::uint8_t* data;
    std::size_t size;
    std::size_t original_size;
};

struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

class AssetTable {
public:
    AssetTable() = default;
    // The entries must outlive the table; the generated tables are static constants.
    explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

    // Looks up a URL path of the program's own origin. Anything from the first '?' or '#' on is dropped
    // (callers normally pass the URL's path already); the path is not percent-decoded, since every key
    // is plain ASCII. A missing leading slash is added. When the path is not a key it is tried, in this
    // order, followed by ".html", followed by "/index.html", and last the start page "/index.html", so
    // every path ends at a page as long as the table has one. Empty only for a table without
    // "/index.html".
    std::optional<Asset> get(std::string_view path) const;

    // The entry stored under exactly this key (after the same normalisation), without fallbacks.
    const AssetEntry* find(std::string_view path) const;

    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
};

// The MIME type served for a file name, chosen by its extension; "application/octet-stream" when
// unknown. Shared with the build-time tool so both sides agree.
std::string_view mime_type_for(std::string_view file_name);

}  // namespace shell
