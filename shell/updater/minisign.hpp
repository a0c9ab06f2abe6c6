// Verification of minisign signatures, the format update packages are signed in.
//
// Both texts are base64 of a whole minisign file: the public key file (an untrusted comment line and the
// key line) and the signature file (untrusted comment, signature line, trusted comment, global signature).
// Signatures made over the bytes themselves ("Ed") and over their BLAKE2b-512 hash ("ED") are accepted.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell::updater {

// Succeeds when `signature_base64` is a valid signature of `data` by the key in `public_key_base64`,
// trusted comment included. The error texts are the ones the user sees after "download failed: ".
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64);

}  // namespace shell::updater
