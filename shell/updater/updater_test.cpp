// The update check and the package download against a local HTTPS host with a throwaway CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/http/testing/loopback_server.hpp"
#include "shell/updater/testing/fixtures.hpp"
#include "shell/updater/testing/https_host.hpp"
#include "shell/updater/updater.hpp"

namespace {

using namespace shell::testing;
using nlohmann::json;
using shell::testing::http_answer;
using shell::testing::HttpsHost;
using shell::testing::LoopbackServer;
using shell::testing::ScopedEnv;
using shell::updater::Options;
using shell::updater::PackageKind;
using shell::updater::Update;
using shell::updater::Updater;

const std::string PACKAGE = "#!/bin/sh\necho new version\n";

// Suite-wide fixture. One temp folder, two minisign keys and one HTTPS host are created once and
// shared by every test. Tests mutate the host's routes, so a test that needs a route must put it
// itself, or rely on one set earlier in the same test.
class UpdaterTest : public testing::Test {
protected:
    // The folder is created first because both keys keep their files under it. TearDownTestSuite
    // deletes in reverse order, so the folder goes last, after the objects that use it.
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        key_ = new MinisignKey(folder_->path / "key");
        other_ = new MinisignKey(folder_->path / "other");
        host_ = new HttpsHost;
    }
    static void TearDownTestSuite() {
        delete host_;
        delete other_;
        delete key_;
        delete folder_;
    }
    // Each test starts with the host's recorded request heads cleared, so heads()[0] and
    // heads().back() refer to requests made by the current test.
    void SetUp() override { host_->clear_heads(); }

    // Builds updater options around the shared key. The current version is 1.5.0, the baseline for
    // every newer/older case. Mark AppImage makes the check look for "linux-x86_64-appimage"
    // before "linux-x86_64", as the fallback error text in ManifestOutcomes shows.
    static Options options(std::vector<std::string> endpoints) {
        Options o;
        o.config.endpoints = std::move(endpoints);
        o.config.pubkey = key_->public_key_base64();
        // Dereferenced directly: the literal is assumed to parse.
        o.current_version = *shell::Version::parse("1.5.0");
        o.mark = PackageKind::AppImage;
        o.install_target = folder_->path / "Vintrel.AppImage";
        return o;
    }
    // Serves the given status line and body at /latest.json, then runs one check against that
    // single endpoint. The build result is dereferenced without a test because the endpoint list
    // is non-empty; Configuration shows that only an empty list fails to build.
    static shell::Result<std::optional<Update>> check_body(const std::string& status,
                                                           const std::string& body) {
        host_->put("/latest.json", status, body);
        return Updater::build(options({host_->url("/latest.json")}))->check();
    }
    // A minimal valid manifest whose only platform key matches the AppImage mark. It points at
    // /pkg with signature "c2ln", so UpdateRecordAndPlatformKeyOrder can tell which entry was
    // chosen.
    static json manifest(const std::string& version) {
        return json{
            {"version", version},
            {"notes", "fixes"},
            {"platforms", {{"linux-x86_64-appimage", {{"url", host_->url("/pkg")}, {"signature", "c2ln"}}}}}};
    }

    // Keeps SSL_CERT_FILE unset while each test runs. A test that never constructs TrustTestCa
    // therefore does not trust the throwaway CA through that variable. A TrustTestCa declared in a
    // test body is constructed after this member and overrides it.
    ScopedEnv trust_{"SSL_CERT_FILE", nullptr};
    static TempFolder* folder_;
    static MinisignKey* key_;
    static MinisignKey* other_;
    static HttpsHost* host_;
};
// Null until SetUpTestSuite runs; every test reaches the shared objects through these pointers.
TempFolder* UpdaterTest::folder_ = nullptr;
MinisignKey* UpdaterTest::key_ = nullptr;
MinisignKey* UpdaterTest::other_ = nullptr;
HttpsHost* UpdaterTest::host_ = nullptr;

// Points SSL_CERT_FILE at the host's throwaway CA for the enclosing scope, so the updater's TLS
// verification accepts the local host.
struct TrustTestCa {
    explicit TrustTestCa(const HttpsHost& host) : env("SSL_CERT_FILE", host.ca_file().c_str()) {}
    ScopedEnv env;
};

TEST_F(UpdaterTest, ManifestOutcomes) {
    TrustTestCa trust(*host_);
    const std::string url = host_->url("/pkg");
    // A platforms object with only a Windows key, so neither Linux fallback key can be found.
    const std::string platforms_other = R"({"windows-x86_64": {"url": ")" + url + R"(", "signature": "s"}})";
    struct Case {
        const char* what;
        std::string status;
        std::string body;
        std::string expect;  // "update X", "none", or the error text ("*" prefix: starts with)
    };
    // The cases trace the version rules. "vv2.0.0" reports 2.0.0, so repeated leading v's are
    // dropped. "1.5.0-rc.1" ranks below the current 1.5.0, while "1.5.0+1" ranks above it. Any 2xx
    // status is accepted, and 204 means no update. In the "older" platform case a missing platform
    // key is an error even at 0.1.0, so the key lookup is not skipped for old versions. "*" alone
    // accepts any error text.
    const std::vector<Case> cases = {
        {"newer", "200 OK", manifest("2.0.0").dump(), "update 2.0.0"},
        {"equal", "200 OK", manifest("1.5.0").dump(), "none"},
        {"older", "200 OK", manifest("1.4.9").dump(), "none"},
        {"leading v", "200 OK", manifest("vv2.0.0").dump(), "update 2.0.0"},
        {"pre-release of the same version is older", "200 OK", manifest("1.5.0-rc.1").dump(), "none"},
        {"pre-release of a later version", "200 OK", manifest("1.5.1-alpha.2").dump(),
         "update 1.5.1-alpha.2"},
        {"build part kept", "200 OK", manifest("1.6.0+build.7").dump(), "update 1.6.0+build.7"},
        {"a build part of the same version is newer", "200 OK", manifest("1.5.0+1").dump(), "update 1.5.0+1"},
        {"any 2xx", "203 Non-Authoritative Information", manifest("2.0.0").dump(), "update 2.0.0"},
        {"name for version", "200 OK", R"({"name": "3.0.0", "url": ")" + url + R"(", "signature": "s"})",
         "update 3.0.0"},
        {"204", "204 No Content", "", "none"},
        {"404", "404 Not Found", "", "Could not fetch a valid release JSON from the remote"},
        {"both version and name", "200 OK",
         R"({"version": "3.0.0", "name": "3.0.0", "url": ")" + url + R"(", "signature": "s"})",
         "duplicate field `version`"},
        {"key twice", "200 OK",
         R"({"version": "3.0.0", "notes": "a", "notes": "b", "url": ")" + url + R"(", "signature": "s"})",
         "duplicate field `notes`"},
        {"no version", "200 OK", R"({"url": ")" + url + R"(", "signature": "s"})", "missing field `version`"},
        {"not a semantic version", "200 OK",
         R"({"version": "2.0", "url": ")" + url + R"(", "signature": "s"})", "*"},
        {"malformed", "200 OK", "{\"version\": ", "*[json.exception.parse_error"},
        {"no url", "200 OK", R"({"version": "2.0.0", "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {"no signature", "200 OK", R"({"version": "2.0.0", "url": ")" + url + R"("})",
         "the `signature` field was not set on the updater response"},
        {"no key for this platform, even for an older version", "200 OK",
         R"({"version": "0.1.0", "platforms": )" + platforms_other + "}",
         "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
         "response `platforms` object"},
        {"platform entry without signature", "200 OK",
         R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": ")" + url + R"("}}})",
         "missing field `signature`"},
    };
    // SCOPED_TRACE prefixes any failure in this iteration with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = check_body(c.status, c.body);
        // rfind(prefix, 0) == 0 tests "starts with". substr(7) drops the seven characters of
        // "update ", so "update 2.0.0" compares against "2.0.0".
        if (c.expect.rfind("update ", 0) == 0) {
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->version, c.expect.substr(7));
        } else if (c.expect == "none") {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_FALSE(r->has_value());
        } else {
            ASSERT_FALSE(r.ok());
            // With the '*' form, substr(1) is the required prefix. For "*" it is empty, and
            // rfind("", 0) returns 0, so any failure passes.
            if (c.expect[0] == '*')
                EXPECT_EQ(r.error().rfind(c.expect.substr(1), 0), 0u) << r.error();
            else
                EXPECT_EQ(r.error(), c.expect);
        }
    }
}

// The manifest carries both the AppImage-specific key and the plain key, each pointing elsewhere.
// For an AppImage mark the specific key must win.
TEST_F(UpdaterTest, UpdateRecordAndPlatformKeyOrder) {
    TrustTestCa trust(*host_);
    json m = manifest("2.0.0");
    // A different URL and signature make the chosen platform entry visible in the result.
    m["platforms"]["linux-x86_64"] = {{"url", host_->url("/plain")}, {"signature", "plain-sig"}};
    // An unknown field, used to check that unrecognised manifest fields survive in Update::raw.
    m["display_version"] = "Two";
    auto r = check_body("200 OK", m.dump());
    ASSERT_TRUE(r.ok() && r->has_value());
    const Update& u = **r;
    EXPECT_EQ(u.download_url, host_->url("/pkg"));  // the key with the kind comes first
    EXPECT_EQ(u.signature, "c2ln");
    EXPECT_EQ(u.notes, "fixes");
    // The current version in the record is the options' version rendered as text.
    EXPECT_EQ(u.current_version, "1.5.0");
    EXPECT_EQ(u.raw["display_version"], "Two");
    EXPECT_EQ(u.install_kind, PackageKind::AppImage);

    // Without a mark only the plain key is looked up; a deb mark tries "-deb" first and falls back.
    for (auto mark : {std::optional<PackageKind>{}, std::optional<PackageKind>{PackageKind::Deb}}) {
        // /latest.json still serves m from the check_body call above. With no "-deb" key in m, the
        // Deb mark must fall back to the plain key.
        auto o = options({host_->url("/latest.json")});
        o.mark = mark;
        auto plain = Updater::build(o)->check();
        // The error text is streamed only when the result failed; a successful result yields an
        // empty message.
        ASSERT_TRUE(plain.ok() && plain->has_value()) << (plain.ok() ? "" : plain.error());
        EXPECT_EQ((*plain)->download_url, host_->url("/plain"));
    }
}

// The endpoint mixes raw and percent-encoded placeholder braces ("%7B%7B" for "{{"). Both must be
// replaced, by target, arch, bundle type and current version.
TEST_F(UpdaterTest, RequestCarriesPlaceholdersAndAcceptHeader) {
    TrustTestCa trust(*host_);
    host_->put("/linux/x86_64/appimage/1.5.0/latest.json", "204 No Content", "");
    auto u = Updater::build(options(
        {host_->url("/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/{{current_version}}/latest.json")}));
    auto r = u->check();
    ASSERT_TRUE(r.ok()) << r.error();
    // Exactly one request reached the substituted path, so the template was not sent literally.
    ASSERT_EQ(host_->count("/linux/x86_64/appimage/1.5.0/latest.json"), 1);
    EXPECT_NE(host_->heads()[0].find("Accept: application/json\r\n"), std::string::npos);

    auto o = options({host_->url("/{{bundle_type}}.json")});
    // Without a mark, {{bundle_type}} becomes "unknown".
    o.mark.reset();
    (void)Updater::build(o)->check();
    EXPECT_EQ(host_->count("/unknown.json"), 1);
}

TEST_F(UpdaterTest, EndpointsAreTriedInOrder) {
    TrustTestCa trust(*host_);
    host_->put("/latest.json", "200 OK", manifest("2.0.0").dump());
    host_->put("/missing.json", "500 Internal Server Error", "");
    // Port 1 on loopback, where this test relies on the connection failing.
    const std::string refused = "https://127.0.0.1:1/latest.json";

    // A refused connection and a 500 before the working endpoint do not end the check; it moves on
    // to the next endpoint.
    auto after_failures =
        Updater::build(options({refused, host_->url("/missing.json"), host_->url("/latest.json")}));
    auto r = after_failures->check();
    ASSERT_TRUE(r.ok() && r->has_value());

    // No manifest: the last failed request decides the text when there is one.
    auto failed = Updater::build(options({host_->url("/missing.json"), refused}))->check();
    ASSERT_FALSE(failed.ok());
    // The refused endpoint is the last one tried, after the 500, so its address appears in the
    // error text.
    EXPECT_NE(failed.error().find("127.0.0.1:1"), std::string::npos) << failed.error();

    // A 204 from the first endpoint ends the check with no update, even though the next endpoint
    // would offer 2.0.0.
    host_->put("/none.json", "204 No Content", "");
    auto stops = Updater::build(options({host_->url("/none.json"), host_->url("/latest.json")}))->check();
    ASSERT_TRUE(stops.ok());
    EXPECT_FALSE(stops->has_value());
}

// No TrustTestCa here, so SSL_CERT_FILE stays unset by the fixture, and the CA folder in
// SSL_CERT_DIR alone must let verification succeed.
TEST_F(UpdaterTest, TrustRootsFolderAloneVerifiesTheHost) {
    host_->put("/latest.json", "200 OK", manifest("2.0.0").dump());
    ScopedEnv dir("SSL_CERT_DIR", host_->ca_dir().c_str());
    auto r = Updater::build(options({host_->url("/latest.json")}))->check();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->has_value());

    // Defaults stand in for unset variables only where they exist; else libcurl keeps its own.
    using shell::updater::trust_roots;
    // bundle.pem exists (empty) and "absent" does not, which lets the cases tell an existing
    // default from a missing one.
    TempFolder f;
    write_file(f.path / "bundle.pem", "");
    const fs::path absent = f.path / "absent";
    // Row 1: set variables are used as given, even for paths that do not exist. Row 2: both unset,
    // so the existing defaults fill in. Row 3: the file is unset and its default is missing, so
    // ca_file stays empty while the directory variable is used. Row 4: an empty file variable with
    // missing defaults gives two empty results.
    struct Case {
        const char *file_env, *dir_env;
        fs::path default_file, default_dir;
        std::string ca_file, ca_path;
    } cases[] = {
        {"/a.pem", "/certs", f.path / "bundle.pem", f.path, "/a.pem", "/certs"},
        {nullptr, nullptr, f.path / "bundle.pem", f.path, (f.path / "bundle.pem").string(), f.path.string()},
        {nullptr, "/certs", absent, absent, "", "/certs"},
        {"", nullptr, absent, absent, "", ""},
    };
    for (const auto& c : cases) {
        const auto roots = trust_roots(c.file_env, c.dir_env, c.default_file, c.default_dir);
        EXPECT_EQ(roots.ca_file, c.ca_file);
        EXPECT_EQ(roots.ca_path, c.ca_path);
    }
}

// Both variables point into an empty folder and name a PEM file that is never created, so the
// host's CA is not trusted.
TEST_F(UpdaterTest, HostOutsideTheTrustRootsIsRefused) {
    host_->put("/latest.json", "200 OK", manifest("2.0.0").dump());
    TempFolder empty;
    ScopedEnv file("SSL_CERT_FILE", (empty.path / "none.pem").c_str());
    ScopedEnv dir("SSL_CERT_DIR", empty.path.c_str());
    auto r = Updater::build(options({host_->url("/latest.json")}))->check();
    ASSERT_FALSE(r.ok());
    // A count of zero shows the request never reached the HTTP layer of the host.
    EXPECT_EQ(host_->count("/latest.json"), 0);  // the TLS handshake failed before any request
}

TEST_F(UpdaterTest, Configuration) {
    // Building with no endpoints is refused with this exact text.
    EXPECT_EQ(Updater::build(options({})).error(), "Updater does not have any endpoints set.");

    using shell::updater::parse_config;
    // The section also holds a "windows" object; parsing still succeeds with it present.
    nlohmann::ordered_json section = {{"endpoints", {"https://updates.example/latest.json"}},
                                      {"pubkey", "a2V5"},
                                      {"windows", {{"installMode", "passive"}}}};
    auto c = parse_config(&section);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->endpoints.size(), 1u);
    EXPECT_EQ(c->pubkey, "a2V5");
    // A missing section (null pointer) is not an error.
    EXPECT_TRUE(parse_config(nullptr).ok());

    nlohmann::ordered_json plain = {{"endpoints", {"http://updates.example/latest.json"}}};
    EXPECT_FALSE(parse_config(&plain).ok());
}

// Each case serves the same PACKAGE with a different signature. The two valid forms are prehashed
// and legacy (sign's second argument true). A signature from the other key fails with the
// key-mismatch text. A signature over PACKAGE plus a space fails verification because the served
// bytes differ.
TEST_F(UpdaterTest, DownloadVerifiesThePackage) {
    TrustTestCa trust(*host_);
    Update u;
    u.download_url = host_->url("/pkg");
    u.pubkey = key_->public_key_base64();
    host_->put("/pkg", "200 OK", PACKAGE);

    struct Case {
        const char* what;
        std::string signature;
        std::string expect;  // "" for success
    };
    const std::vector<Case> cases = {
        {"prehashed", key_->sign(PACKAGE), ""},
        {"legacy", key_->sign(PACKAGE, true), ""},
        {"another key", other_->sign(PACKAGE),
         "The signature was created with a different key than the one provided"},
        {"changed after signing", key_->sign(PACKAGE + " "), "The signature verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u.signature = c.signature;
        // Download and verification happen in one call: the result carries the bytes only after
        // the signature check against u.pubkey passes.
        auto r = shell::updater::download(u);
        if (c.expect.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(std::string(r->bytes().begin(), r->bytes().end()), PACKAGE);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.expect);
        }
    }
    // heads().back() is the last package request of the loop; it must ask for an octet stream.
    EXPECT_NE(host_->heads().back().find("Accept: application/octet-stream\r\n"), std::string::npos);
}

TEST_F(UpdaterTest, DownloadFailures) {
    TrustTestCa trust(*host_);
    Update u;
    u.pubkey = key_->public_key_base64();
    u.signature = key_->sign(PACKAGE);
    // 1 << 20 = 1048576, the number that appears in too_large below.
    u.max_package_bytes = 1 << 20;

    u.download_url = host_->url("/gone");
    // /gone was never put on the host; the expected text shows it answers with 404 Not Found, and
    // the status is wrapped in backticks.
    EXPECT_EQ(shell::updater::download(u).error(), "`Download request failed with status: 404 Not Found`");
    host_->put("/odd", "599 Whatever", "");
    u.download_url = host_->url("/odd");
    // The reason phrase comes from the client's own table, not from the host's "Whatever", which
    // is why 599 prints as unknown.
    EXPECT_EQ(shell::updater::download(u).error(),
              "`Download request failed with status: 599 <unknown status code>`");

    // A host announcing or sending more than the cap is refused instead of filling memory.
    const std::string too_large = "the update package is larger than the limit of 1048576 bytes";
    // Announces a length of 5 << 30 bytes (5 GiB) while the actual body is the short PACKAGE. The
    // refusal therefore rests on the announced size.
    host_->put("/announced",
               HttpsHost::Answer{"200 OK", PACKAGE, "", false, std::uint64_t{5} << 30, false, {}});
    u.download_url = host_->url("/announced");
    EXPECT_EQ(shell::updater::download(u).error(), too_large);
    // No announced length and the fourth Answer field set. The same too_large text shows the cap
    // is also enforced on bytes as they arrive.
    host_->put("/endless", HttpsHost::Answer{"200 OK", "", "", true, std::nullopt, false, {}});
    u.download_url = host_->url("/endless");
    EXPECT_EQ(shell::updater::download(u).error(), too_large);
}

// Short limits through the same hook that holds the product's values, restored afterwards.
struct ShortLimits {
    // Shortens the time limits so the silent and drip-fed cases fail within seconds. connect (5 s)
    // stays well above the 1500 ms handshake delay used below.
    ShortLimits() {
        shell::updater::TimeLimits l;
        l.connect = std::chrono::seconds(5);
        l.manifest_silence = std::chrono::milliseconds(300);
        l.manifest = std::chrono::milliseconds(1500);
        l.package_window = std::chrono::milliseconds(500);
        l.package_min_bytes = 1024;
        shell::updater::set_time_limits_for_testing(l);
    }
    // Passing a default TimeLimits puts back the product's values when the guard leaves scope.
    ~ShortLimits() { shell::updater::set_time_limits_for_testing({}); }
};

TEST_F(UpdaterTest, RequestsEndAndStayOnHttps) {
    TrustTestCa trust(*host_);
    ShortLimits limits;
    // A plain-http host that would serve everything: it must never be asked.
    LoopbackServer plain([&](LoopbackServer::Connection& c) {
        c.send(http_answer("200 OK", c.target() == "/latest.json" ? manifest("2.0.0").dump() : PACKAGE));
    });
    // silent sets the sixth Answer field, and drip sets a 50 ms delay. The case names describe
    // them as a host that goes quiet after the request and one that feeds the body slowly.
    const auto silent = HttpsHost::Answer{"200 OK", "", "", false, std::nullopt, true, {}};
    const auto drip =
        HttpsHost::Answer{"200 OK", "", "", false, std::nullopt, false, std::chrono::milliseconds(50)};
    // Builds a 302 whose Location points at the plain-http server.
    auto to_plain = [&](const std::string& path) {
        return HttpsHost::Answer{
            "302 Found", "", "Location: " + plain.base() + path + "\r\n", false, std::nullopt, false, {}};
    };
    host_->put("/silent.json", silent);
    host_->put("/drip.json", drip);
    host_->put("/moved.json", to_plain("/latest.json"));
    host_->put("/silent.pkg", silent);
    host_->put("/drip.pkg", drip);
    host_->put("/moved.pkg", to_plain("/pkg"));

    // For redirects the expected URL is the http target itself. Together with the empty heads() of
    // plain, this shows the redirect was refused before any connection.
    const auto failure = [](const std::string& url) { return "error sending request for url (" + url + ")"; };
    struct Case {
        const char* what;
        bool manifest;    // the check's request, else the package download
        std::string url;  // asked for
        std::string expect;
        // The host waits this long before the TLS handshake: longer than the package's window, within the
        // limit on connecting, so only a window that opens once the connection is made reads the body.
        std::chrono::milliseconds handshake_delay{0};
    };
    const std::vector<Case> cases = {
        {"manifest host silent after the request", true, host_->url("/silent.json"),
         failure(host_->url("/silent.json"))},
        {"manifest drip-fed", true, host_->url("/drip.json"), failure(host_->url("/drip.json"))},
        {"manifest redirected to http", true, host_->url("/moved.json"),
         failure(plain.base() + "/latest.json")},
        {"package host silent after the request", false, host_->url("/silent.pkg"),
         failure(host_->url("/silent.pkg"))},
        {"package drip-fed", false, host_->url("/drip.pkg"),
         "error reading response body for url (" + host_->url("/drip.pkg") + ")"},
        {"package drip-fed after a slow handshake", false, host_->url("/drip.pkg"),
         "error reading response body for url (" + host_->url("/drip.pkg") + ")",
         std::chrono::milliseconds(1500)},
        {"package redirected to http", false, host_->url("/moved.pkg"), failure(plain.base() + "/pkg")},
        {"http package address", false, plain.base() + "/pkg", failure(plain.base() + "/pkg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The delay stays on the shared host, so every case sets it. The last case sets zero,
        // which leaves the host undelayed for later tests.
        host_->delay_handshakes(c.handshake_delay);
        std::string error;
        if (c.manifest) {
            auto r = Updater::build(options({c.url}))->check();
            ASSERT_FALSE(r.ok());
            error = r.error();
        } else {
            Update u;
            u.download_url = c.url;
            u.pubkey = key_->public_key_base64();
            // A valid signature, so any failure here comes from transport, not verification.
            u.signature = key_->sign(PACKAGE);
            auto r = shell::updater::download(u);
            ASSERT_FALSE(r.ok());
            error = r.error();
        }
        EXPECT_EQ(error, c.expect);
    }
    EXPECT_TRUE(plain.heads().empty());
}

TEST_F(UpdaterTest, HostileManifestsAreRefusedCheaply) {
    TrustTestCa trust(*host_);
    using shell::updater::MAX_MANIFEST_BYTES;
    using shell::updater::parse_manifest;
    // Stopped at the depth limit, long before the end of the input, with nothing much built.
    const std::string nested(MAX_MANIFEST_BYTES, '[');
    EXPECT_EQ(parse_manifest(nested).error(), "the update manifest nests more than 64 levels deep");
    // A real manifest with room to spare passes.
    json deep = manifest("2.0.0");
    json* at = &deep["extra"];
    // Root, "extra" and 60 nested "x" objects make 62 levels, two under the limit of 64 named in
    // the error above.
    for (int i = 0; i < 60; ++i) at = &((*at)["x"] = json::object());
    EXPECT_TRUE(parse_manifest(deep.dump()).ok());

    // Larger than the cap: refused while it arrives.
    auto r = check_body("200 OK", std::string(MAX_MANIFEST_BYTES + 1, ' '));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "response body too large for url (" + host_->url("/latest.json") + ")");
}

}  // namespace
