// The updater: asks the update host whether a newer release exists, downloads and verifies its package.
//
// The host serves a JSON manifest (usually latest.json):
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "<base64 .minisig>"}}}
// "name" may stand for "version", leading "v"s are ignored, and without "platforms" the top-level "url"
// and "signature" serve every platform. Other keys are kept in the raw document.
//
// Every request checks the certificate and the host name. The trust roots are SSL_CERT_FILE and
// SSL_CERT_DIR, or the system bundle and folder when those are unset. They are handed to the HTTP client
// directly instead of being written into the environment, which would race with other threads' getenv.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/base/result.hpp"
#include "shell/http/http.hpp"
#include "shell/semver/semver.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/package.hpp"

namespace shell::updater {

// The manifest is read whole into memory; an answer larger than this is refused.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{16} << 20;  // 16 MiB

inline constexpr std::string_view DEFAULT_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view DEFAULT_CA_DIR = "/etc/ssl/certs";

// The updater's section of the application configuration.
struct Config {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public key file
};

// Reads the section ({"endpoints": [...], "pubkey": "...", ...}); a missing section gives an empty
// configuration. Endpoints must be https addresses: plain http is never allowed.
Result<Config> parse_config(const nlohmann::ordered_json* section);

struct TrustRoots {
    std::string ca_file;
    std::string ca_path;
};
// SSL_CERT_FILE / SSL_CERT_DIR, each falling back to its default when unset.
TrustRoots trust_roots_from_env();

// The platform keys looked up in a manifest's "platforms", in order: "linux-x86_64-{kind}" when the
// program carries a package-kind mark, then "linux-x86_64".
std::vector<std::string> platform_keys(std::optional<PackageKind> mark);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, as written and percent-encoded.
std::string fill_endpoint(std::string endpoint, const Version& current, std::optional<PackageKind> mark);

// A parsed manifest.
struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // platform key -> (url, signature); a manifest without "platforms" has its top-level pair under "".
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> platforms;
    bool has_platforms = false;
    nlohmann::json raw;
};
// Fails with the reader's text: malformed JSON, a key given twice, a missing or badly typed field, a
// version that is not a semantic version.
Result<Manifest> parse_manifest(std::string_view body);

// One offered update and everything its download and install need.
struct Update {
    std::string version;  // without a leading "v"
    std::optional<std::string> notes;
    nlohmann::json raw;  // the manifest document as received
    std::string current_version;
    std::string target;  // "linux"
    std::optional<std::string> date;
    std::string download_url;
    std::string signature;
    std::string pubkey;
    http::Headers headers;
    PackageKind install_kind = PackageKind::AppImage;
    std::filesystem::path install_target;
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
};

struct Options {
    Config config;
    Version current_version;
    std::optional<PackageKind> mark;  // the package-kind mark of the running program
    std::filesystem::path install_target;
    http::Headers headers;  // extra request headers
    // The package size limit; tests lower it. Values above MAX_PACKAGE_BYTES are clamped.
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
};

class Updater {
public:
    // Fails with "Updater does not have any endpoints set." when the endpoint list is empty.
    static Result<Updater> build(Options options);

    // An update newer than the current version, nothing (also for a 204 answer), or the failure text.
    Result<std::optional<Update>> check() const;

private:
    explicit Updater(Options o) : options_(std::move(o)) {}
    Options options_;
};

// Downloads the update's package into memory and verifies its signature. The error texts are the ones
// shown after "download failed: ".
Result<VerifiedPackage> download(const Update& update);

// Installs a verified package in the update's kind. The error texts are the ones shown after
// "install failed: ".
Status install(const Update& update, const VerifiedPackage& package);

}  // namespace shell::updater
