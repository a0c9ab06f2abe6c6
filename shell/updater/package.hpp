// A downloaded update package. Only verify_package makes a VerifiedPackage, and the installer takes
// nothing else, so the bytes that get installed are exactly the bytes whose signature was checked.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "shell/base/result.hpp"

namespace shell::updater {

// The largest package the updater accepts. The whole package is held in memory until it is installed,
// so a larger answer from the update host is refused instead of exhausting memory.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{1} << 30;  // 1 GiB

// Fails when a package (or an announced package length) of `size` bytes is over MAX_PACKAGE_BYTES.
Status check_package_size(std::uint64_t size);

class VerifiedPackage {
public:
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    friend Result<VerifiedPackage> verify_package(std::vector<std::uint8_t> bytes,
                                                  std::string_view signature_base64,
                                                  std::string_view public_key_base64);
    std::vector<std::uint8_t> bytes_;
};

// Checks the size cap and the minisign signature; on success the bytes are handed back unchanged as a
// VerifiedPackage.
Result<VerifiedPackage> verify_package(std::vector<std::uint8_t> bytes, std::string_view signature_base64,
                                       std::string_view public_key_base64);

}  // namespace shell::updater
