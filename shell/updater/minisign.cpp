#include "shell/updater/minisign.hpp"

#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace shell::updater {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kAlgBytes = 2;

struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

Status ensure_sodium() {
    static const int rc = sodium_init();  // thread-safe, idempotent
    if (rc < 0) return err("libsodium could not be initialised");
    return {};
}

// Decodes standard, padded base64 completely; the text of a failure names what was wrong and where.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                                     sodium_base64_VARIANT_ORIGINAL);
    const auto stop = static_cast<std::size_t>(end ? end - text.data() : 0);
    if (stop < text.size()) {
        const auto c = static_cast<unsigned char>(text[stop]);
        char what[64];
        if (c >= 0x21 && c < 0x7f)
            std::snprintf(what, sizeof what, "Invalid symbol '%c', offset %zu.", c, stop);
        else
            std::snprintf(what, sizeof what, "Invalid byte 0x%02x, offset %zu.", c, stop);
        return err(what);
    }
    if (rc != 0) return err("Invalid base64 length or padding.");
    out.resize(len);
    return out;
}

// Decodes a base64 line of a minisign file into exactly `bytes.size()` bytes.
Status decode_exact(std::string_view line, std::span<std::uint8_t> bytes) {
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size() || len != bytes.size())
        return err(std::string(kInvalidEncoding));
    return {};
}

// Splits into lines, dropping a carriage return at each line's end. Nothing else is trimmed: blanks at
// the end of a trusted comment are part of what the global signature covers.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The outer base64 wrapper: the decoded file must be text before it is read as a minisign file.
Result<std::string> decode_file(std::string_view base64_text, const char* what) {
    auto raw = base64_decode(base64_text);
    if (!raw.ok()) return std::move(raw).take_error();
    std::string text(raw->begin(), raw->end());
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
        return err(std::string("The ") + what + " \"" + std::string(base64_text) +
                   "\" could not be decoded: it is not UTF-8 text");
    return text;
}

Result<PublicKey> parse_public_key(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return err(std::string(kInvalidEncoding));
    std::array<std::uint8_t, kAlgBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES> raw{};
    if (auto st = decode_exact(lines[1], raw); !st.ok()) return std::move(st).take_error();
    if (raw[0] != 'E' || raw[1] != 'd') return err("Unexpected signature algorithm");
    PublicKey key;
    std::copy_n(raw.begin() + kAlgBytes, kKeyIdBytes, key.key_id.begin());
    std::copy_n(raw.begin() + kAlgBytes + kKeyIdBytes, key.key.size(), key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view file) {
    const auto lines = split_lines(file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return err(std::string(kInvalidEncoding));
    std::array<std::uint8_t, kAlgBytes + kKeyIdBytes + crypto_sign_BYTES> raw{};
    if (auto st = decode_exact(lines[1], raw); !st.ok()) return std::move(st).take_error();
    Signature sig;
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        return err("This signature algorithm is not supported by this implementation");
    std::copy_n(raw.begin() + kAlgBytes, kKeyIdBytes, sig.key_id.begin());
    std::copy_n(raw.begin() + kAlgBytes + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    if (auto st = decode_exact(lines[3], sig.global_signature); !st.ok()) return std::move(st).take_error();
    return sig;
}

}  // namespace

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64) {
    if (auto st = ensure_sodium(); !st.ok()) return st;

    auto key_file = decode_file(public_key_base64, "public key");
    if (!key_file.ok()) return std::move(key_file).take_error();
    auto key = parse_public_key(*key_file);
    if (!key.ok()) return std::move(key).take_error();

    auto sig_file = decode_file(signature_base64, "signature");
    if (!sig_file.ok()) return std::move(sig_file).take_error();
    auto sig = parse_signature(*sig_file);
    if (!sig.ok()) return std::move(sig).take_error();

    if (sig->key_id != key->key_id)
        return err("The signature was created with a different key than the one provided");

    const Error failed("The signature verification failed");
    int rc;
    if (sig->prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};  // BLAKE2b-512
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data());
    } else {
        rc = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key->key.data());
    }
    if (rc != 0) return failed;

    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                    key->key.data()) != 0)
        return failed;
    return {};
}

}  // namespace shell::updater
