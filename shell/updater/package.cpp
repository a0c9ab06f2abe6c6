#include "shell/updater/package.hpp"

#include <string>

#include "shell/updater/minisign.hpp"

namespace shell::updater {

Status check_package_size(std::uint64_t size) {
    if (size > MAX_PACKAGE_BYTES)
        return err("the update package is too large: " + std::to_string(size) + " bytes, the limit is " +
                   std::to_string(MAX_PACKAGE_BYTES) + " bytes");
    return {};
}

Result<VerifiedPackage> verify_package(std::string bytes, std::string_view signature_base64,
                                       std::string_view public_key_base64) {
    if (auto st = check_package_size(bytes.size()); !st.ok()) return std::move(st).take_error();
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    if (auto st = verify_minisign(data, signature_base64, public_key_base64); !st.ok())
        return std::move(st).take_error();
    return VerifiedPackage(std::move(bytes));
}

}  // namespace shell::updater
