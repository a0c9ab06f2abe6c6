// The updater: asks the update host whether a newer release exists, downloads and verifies its package.
//
// The host serves a JSON manifest (usually latest.json):
//   {"version": "1.2.3", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "<base64 .minisig>"}}}
// "name" may stand for "version", leading "v"s are ignored, and without "platforms" the top-level "url"
// and "signature" serve every platform. Other keys are kept in the raw document.
//
// Every request goes over https, redirects included, and checks the certificate and the host name. The
// trust roots are SSL_CERT_FILE and SSL_CERT_DIR, or the system bundle and folder where those exist, else
// libcurl's built-in default. They are handed to the HTTP client directly instead of being written into
// the environment, which would race with other threads' getenv.
//
// Every request ends: the manifest within MANIFEST_TIMEOUT, the package as long as it keeps arriving at
// PACKAGE_MIN_BYTES per PACKAGE_SLOW_WINDOW (a large package on a slow line may take long, a stalled one
// may not).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The manifest is read whole into memory; an answer larger than this is refused. Real ones are a few KiB.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = std::uint64_t{1} << 20;  // 1 MiB
// Arrays and objects nested deeper than this make a manifest unreadable (a real one nests three deep).
inline constexpr int MAX_MANIFEST_DEPTH = 64;

// Time limits of the update requests.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{std::chrono::seconds(30)};
// The manifest request fails when nothing arrives for this long...
inline constexpr std::chrono::milliseconds MANIFEST_SILENCE_TIMEOUT{std::chrono::seconds(30)};
// ...and ends within this, whatever arrives.
inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{std::chrono::minutes(2)};
// The package download fails when fewer than PACKAGE_MIN_BYTES arrive in PACKAGE_SLOW_WINDOW.
inline constexpr std::chrono::milliseconds PACKAGE_SLOW_WINDOW{std::chrono::seconds(60)};
inline constexpr std::uint64_t PACKAGE_MIN_BYTES = 1024;

struct TimeLimits {
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;
    std::chrono::milliseconds manifest_silence = MANIFEST_SILENCE_TIMEOUT;
    std::chrono::milliseconds manifest = MANIFEST_TIMEOUT;
    std::chrono::milliseconds package_window = PACKAGE_SLOW_WINDOW;
    std::uint64_t package_min_bytes = PACKAGE_MIN_BYTES;
};
// Tests only: the limits of the requests made from now on (the constants above until this is called).
void set_time_limits_for_testing(const TimeLimits& limits);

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
    std::string ca_file;  // empty: libcurl's built-in default
    std::string ca_path;
};
// SSL_CERT_FILE / SSL_CERT_DIR when set; each unset one falls back to its default only where that exists.
TrustRoots trust_roots_from_env();
TrustRoots trust_roots(const char* cert_file_env, const char* cert_dir_env,
                       const std::filesystem::path& default_file, const std::filesystem::path& default_dir);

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
// Fails with the reader's text: malformed JSON, nesting deeper than MAX_MANIFEST_DEPTH, a key given
// twice, a missing or badly typed field, a version that is not a semantic version.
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
    // The program's exit, which stops this update's download and install (none: nothing stops them).
    std::shared_ptr<Interrupt> interrupt;
    InstallFolderOwner install_owner;
};

struct Options {
    Config config;
    Version current_version;
    std::optional<PackageKind> mark;  // the package-kind mark of the running program
    std::filesystem::path install_target;
    http::Headers headers;  // extra request headers
    // The package size limit; tests lower it. Values above MAX_PACKAGE_BYTES are clamped.
    std::uint64_t max_package_bytes = MAX_PACKAGE_BYTES;
    std::shared_ptr<Interrupt> interrupt;  // handed to the updates found
    InstallFolderOwner install_owner;      // whose install folders the updates make
};

class Updater {
public:
    // Fails with "Updater does not have any endpoints set." when the endpoint list is empty.
    static Result<Updater> build(Options options);

    // An update newer than the current version, nothing (also for a 204 answer), or the failure text. A
    // failed request gives "error sending request for url (...)"; so does anything thrown on the way,
    // out of memory included.
    Result<std::optional<Update>> check() const;

private:
    explicit Updater(Options o) : options_(std::move(o)) {}
    Result<std::optional<Update>> check_endpoints(std::string& asking) const;
    Options options_;
};

// Downloads the update's package into memory and verifies its signature; a package address that is not
// https is refused. The error texts are the ones shown after "download failed: ".
Result<VerifiedPackage> download(const Update& update);

// Installs a verified package in the update's kind. The error texts are the ones shown after
// "install failed: ".
Status install(const Update& update, const VerifiedPackage& package);

// The program the restart after this update's install starts: the AppImage the install replaced, or none
// for a Debian or RPM package, which puts the new version at the program's own path. An APPIMAGE variable
// such a program inherited (started from inside another AppImage) names some other program.
std::optional<std::filesystem::path> installed_program(const Update& update);

}  // namespace shell::updater
