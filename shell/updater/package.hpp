// A downloaded update package. Only verify_package makes a VerifiedPackage, and the installer takes
// nothing else, so the bytes that get installed are exactly the bytes whose signature was checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell::updater {

// The largest package the updater accepts. The whole package is held in memory until it is installed,
// so a larger answer from the update host is refused instead of exhausting memory.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{1} << 30;  // 1 GiB

// Fails when a package (or an announced package length) of `size` bytes is over MAX_PACKAGE_BYTES.
Status check_package_size(std::uint64_t size);

class VerifiedPackage {
public:
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

private:
    explicit VerifiedPackage(std::string bytes) : bytes_(std::move(bytes)) {}
    friend Result<VerifiedPackage> verify_package(std::string bytes, std::string_view signature_base64,
                                                  std::string_view public_key_base64);
    // As the HTTP client hands the download over, so that a package of up to 1 GiB is never copied.
    std::string bytes_;
};

// Checks the size cap and the minisign signature; on success the bytes are handed back unchanged as a
// VerifiedPackage.
Result<VerifiedPackage> verify_package(std::string bytes, std::string_view signature_base64,
                                       std::string_view public_key_base64);

}  // namespace shell::updater
