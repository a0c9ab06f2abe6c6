#include "shell/updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "shell/base/panic.hpp"
#include "shell/url/url.hpp"

namespace shell::updater {
namespace {

using nlohmann::json;

constexpr std::string_view USER_AGENT = "shell-updater/1.0";
constexpr std::string_view TARGET = "linux";
constexpr std::string_view ARCH = "x86_64";

std::mutex limits_mu;
TimeLimits current_limits;

TimeLimits time_limits() {
    std::lock_guard lock(limits_mu);
    return current_limits;
}

http::Request base_request(std::string url, http::Headers headers, std::string_view accept,
                           const TimeLimits& limits) {
    http::Request r;
    r.url = std::move(url);
    r.https_only = true;
    r.connect_timeout = limits.connect;
    r.headers = std::move(headers);
    if (!http::find_header(r.headers, "Accept")) r.headers.emplace_back("Accept", std::string(accept));
    if (!http::find_header(r.headers, "User-Agent"))
        r.headers.emplace_back("User-Agent", std::string(USER_AGENT));
    const TrustRoots roots = trust_roots_from_env();
    r.ca_file = roots.ca_file;
    r.ca_path = roots.ca_path;
    r.read_error_bodies = false;
    return r;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

const char* type_name(const json& v) { return v.type_name(); }

Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return err(std::string("invalid type: ") + type_name(*it) + " for `" + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> checked_url(const std::string& text) {
    auto url = Url::parse(text);
    if (!url.ok()) return err("invalid `url` " + text + ": " + url.error());
    return text;
}

// Reads one {"url": ..., "signature": ...} pair; `missing` gives the text for an absent field.
Result<std::pair<std::string, std::string>> read_pair(const json& object,
                                                      std::string (*missing)(const char* field)) {
    auto url = optional_text(object, "url");
    if (!url.ok()) return std::move(url).take_error();
    auto sig = optional_text(object, "signature");
    if (!sig.ok()) return std::move(sig).take_error();
    if (!*url) return err(missing("url"));
    if (!*sig) return err(missing("signature"));
    auto checked = checked_url(**url);
    if (!checked.ok()) return std::move(checked).take_error();
    return std::make_pair(std::move(**url), std::move(**sig));
}

std::string request_failure(const std::string& url) { return "error sending request for url (" + url + ")"; }

// Thrown from the reader's callback to stop at once: the reader keeps no more than this many levels.
struct TooDeep {};

std::string missing_field(const char* field) { return std::string("missing field `") + field + "`"; }
std::string field_not_set(const char* field) {
    return std::string("the `") + field + "` field was not set on the updater response";
}

std::string quoted_list(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + keys[i] + "\"";
    }
    return out + "]";
}

}  // namespace

Result<Config> parse_config(const nlohmann::ordered_json* section) {
    Config config;
    if (section == nullptr || section->is_null()) return config;
    if (!section->is_object()) return err("the updater configuration is not a JSON object");
    if (auto it = section->find("endpoints"); it != section->end() && !it->is_null()) {
        if (!it->is_array()) return err("the updater `endpoints` are not a list");
        for (const auto& e : *it) {
            if (!e.is_string()) return err("an updater endpoint is not a text");
            auto url = Url::parse(e.get<std::string>());
            if (!url.ok())
                return err("invalid updater endpoint " + e.get<std::string>() + ": " + url.error());
            if (url->scheme() != "https")
                return err("the updater endpoint " + e.get<std::string>() + " does not use https");
            config.endpoints.push_back(e.get<std::string>());
        }
    }
    if (auto it = section->find("pubkey"); it != section->end() && !it->is_null()) {
        if (!it->is_string()) return err("the updater `pubkey` is not a text");
        config.pubkey = it->get<std::string>();
    }
    return config;
}

void set_time_limits_for_testing(const TimeLimits& l) {
    std::lock_guard lock(limits_mu);
    current_limits = l;
}

TrustRoots trust_roots(const char* cert_file_env, const char* cert_dir_env,
                       const std::filesystem::path& default_file, const std::filesystem::path& default_dir) {
    std::error_code ec;
    TrustRoots roots;
    if (cert_file_env != nullptr && *cert_file_env != '\0')
        roots.ca_file = cert_file_env;
    else if (std::filesystem::is_regular_file(default_file, ec))
        roots.ca_file = default_file.string();
    if (cert_dir_env != nullptr && *cert_dir_env != '\0')
        roots.ca_path = cert_dir_env;
    else if (std::filesystem::is_directory(default_dir, ec))
        roots.ca_path = default_dir.string();
    return roots;
}

TrustRoots trust_roots_from_env() {
    return trust_roots(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), DEFAULT_CA_FILE,
                       DEFAULT_CA_DIR);
}

std::vector<std::string> platform_keys(std::optional<PackageKind> mark) {
    const std::string base = std::string(TARGET) + "-" + std::string(ARCH);
    std::vector<std::string> keys;
    if (mark) keys.push_back(base + "-" + std::string(package_kind_name(*mark)));
    keys.push_back(base);
    return keys;
}

std::string fill_endpoint(std::string endpoint, const Version& current, std::optional<PackageKind> mark) {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", current.to_string()},
        {"target", std::string(TARGET)},
        {"arch", std::string(ARCH)},
        {"bundle_type", mark ? std::string(package_kind_name(*mark)) : std::string("unknown")},
    };
    for (const auto& [name, value] : values) {
        replace_all(endpoint, "{{" + std::string(name) + "}}", value);
        replace_all(endpoint, "%7B%7B" + std::string(name) + "%7D%7D", value);
    }
    return endpoint;
}

Result<Manifest> parse_manifest(std::string_view body) {
    // nlohmann keeps the last of two equal keys; a manifest that names a key twice is refused instead,
    // so what the updater reads is never ambiguous.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // A deeply nested document costs memory for every level: stop before building more of it.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MAX_MANIFEST_DEPTH)
            throw TooDeep{};
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            std::string key = parsed.get<std::string>();
            // "name" is another spelling of "version" at the top level
            if (open_objects.size() == 1 && key == "name") key = "version";
            if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    Manifest m;
    try {
        m.raw = json::parse(body.begin(), body.end(), watch);
    } catch (const json::exception& e) {
        return err(e.what());
    } catch (const TooDeep&) {
        return err("the update manifest nests more than " + std::to_string(MAX_MANIFEST_DEPTH) +
                   " levels deep");
    }
    if (duplicate) return err("duplicate field `" + *duplicate + "`");
    if (!m.raw.is_object())
        return err(std::string("invalid type: ") + type_name(m.raw) + ", expected a manifest object");

    auto version_it = m.raw.find("version");
    if (version_it == m.raw.end()) version_it = m.raw.find("name");
    if (version_it == m.raw.end()) return err(missing_field("version"));
    if (!version_it->is_string())
        return err(std::string("invalid type: ") + type_name(*version_it) +
                   " for `version`, expected a string");
    std::string_view text = version_it->get_ref<const std::string&>();
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto version = Version::parse(text);
    if (!version.ok()) return std::move(version).take_error();
    m.version = std::move(*version);

    auto notes = optional_text(m.raw, "notes");
    if (!notes.ok()) return std::move(notes).take_error();
    m.notes = std::move(*notes);
    auto date = optional_text(m.raw, "pub_date");
    if (!date.ok()) return std::move(date).take_error();
    m.pub_date = std::move(*date);

    if (auto it = m.raw.find("platforms"); it != m.raw.end() && !it->is_null()) {
        if (!it->is_object())
            return err(std::string("invalid type: ") + type_name(*it) + " for `platforms`, expected a map");
        m.has_platforms = true;
        for (const auto& [key, entry] : it->items()) {
            if (!entry.is_object())
                return err(std::string("invalid type: ") + type_name(entry) + " for platform `" + key +
                           "`, expected a map");
            auto pair = read_pair(entry, missing_field);
            if (!pair.ok()) return std::move(pair).take_error();
            m.platforms.emplace_back(key, std::move(*pair));
        }
    } else {
        auto pair = read_pair(m.raw, field_not_set);
        if (!pair.ok()) return std::move(pair).take_error();
        m.platforms.emplace_back("", std::move(*pair));
    }
    return m;
}

Result<Updater> Updater::build(Options options) {
    if (options.config.endpoints.empty()) return err("Updater does not have any endpoints set.");
    options.max_package_bytes = std::min(options.max_package_bytes, MAX_PACKAGE_BYTES);
    return Updater(std::move(options));
}

Result<std::optional<Update>> Updater::check() const {
    // A check is an ordinary failure whatever goes wrong inside it: a page's call still gets its answer
    // and the periodic check its next turn.
    std::string asking;
    try {
        return check_endpoints(asking);
    } catch (const TaskPanic&) {
        throw;
    } catch (const std::exception& e) {
        // The page's answer stays the request's failure; the cause is for whoever reads the log.
        std::fprintf(stderr, "the update check failed: %s\n", e.what());
        return err(request_failure(asking));
    }
}

Result<std::optional<Update>> Updater::check_endpoints(std::string& asking) const {
    const TimeLimits limits = time_limits();
    std::optional<std::string> last_failure;
    std::optional<Manifest> manifest;
    for (const auto& endpoint : options_.config.endpoints) {
        http::Request request = base_request(fill_endpoint(endpoint, options_.current_version, options_.mark),
                                             options_.headers, "application/json", limits);
        asking = request.url;
        request.max_body_bytes = MAX_MANIFEST_BYTES;
        request.timeout = limits.manifest;
        request.slow_window = limits.manifest_silence;
        request.slow_min_bytes = 1;
        auto outcome = http::get(request);
        if (!outcome.ok()) {
            const http::Error& e = outcome.error();
            last_failure = e.kind == http::ErrorKind::TooLarge ? e.text : request_failure(e.url);
            continue;
        }
        const long status = outcome.response().status;
        if (status == 204) return std::optional<Update>{};
        if (status < 200 || status > 299) continue;
        auto parsed = parse_manifest(outcome.response().body);
        if (!parsed.ok()) return std::move(parsed).take_error();
        manifest = std::move(*parsed);
        break;
    }
    if (!manifest) return err(last_failure.value_or("Could not fetch a valid release JSON from the remote"));

    const std::pair<std::string, std::string>* entry = nullptr;
    if (!manifest->has_platforms) {
        entry = &manifest->platforms.front().second;
    } else {
        const auto keys = platform_keys(options_.mark);
        for (const auto& key : keys) {
            for (const auto& [k, pair] : manifest->platforms)
                if (k == key) {
                    entry = &pair;
                    break;
                }
            if (entry != nullptr) break;
        }
        if (entry == nullptr)
            return err("None of the fallback platforms `" + quoted_list(keys) +
                       "` were found in the response `platforms` object");
    }

    if (!(manifest->version > options_.current_version)) return std::optional<Update>{};

    Update u;
    u.version = manifest->version.to_string();
    u.notes = manifest->notes;
    u.raw = std::move(manifest->raw);
    u.current_version = options_.current_version.to_string();
    u.target = std::string(TARGET);
    u.date = manifest->pub_date;
    u.download_url = entry->first;
    u.signature = entry->second;
    u.pubkey = options_.config.pubkey;
    u.headers = options_.headers;
    u.install_kind = options_.mark.value_or(PackageKind::AppImage);
    u.install_target = options_.install_target;
    u.max_package_bytes = options_.max_package_bytes;
    u.interrupt = options_.interrupt;
    u.install_owner = options_.install_owner;
    return std::optional<Update>(std::move(u));
}

Result<VerifiedPackage> download(const Update& update) {
    const TimeLimits limits = time_limits();
    http::Request request =
        base_request(update.download_url, update.headers, "application/octet-stream", limits);
    request.slow_window = limits.package_window;
    request.slow_min_bytes = limits.package_min_bytes;
    const std::uint64_t cap = std::min(update.max_package_bytes, MAX_PACKAGE_BYTES);
    request.max_body_bytes = cap;
    if (update.interrupt)
        request.cancelled = [interrupt = update.interrupt] { return interrupt->triggered(); };
    auto outcome = http::get(request);
    if (!outcome.ok()) {
        if (outcome.error().kind == http::ErrorKind::TooLarge)
            return err("the update package is larger than the limit of " + std::to_string(cap) + " bytes");
        return err(outcome.error().text);
    }
    http::Response& response = outcome.response();
    if (response.status < 200 || response.status > 299) {
        return err("`Download request failed with status: " + http::status_text(response.status) + "`");
    }
    return verify_package(std::move(response.body), update.signature, update.pubkey);
}

Status install(const Update& update, const VerifiedPackage& package) {
    InstallOptions options;
    options.kind = update.install_kind;
    options.appimage_target = update.install_target;
    options.interrupt = update.interrupt.get();
    options.owner = update.install_owner;
    // An install is an ordinary failure whatever goes wrong inside it, so that its caller starts the
    // server it stopped again and the page gets its answer.
    try {
        return install_package(package, options);
    } catch (const TaskPanic&) {
        throw;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the update's install failed: %s\n", e.what());
        return err("Failed to install package");
    }
}

std::optional<std::filesystem::path> installed_program(const Update& update) {
    if (update.install_kind == PackageKind::AppImage) return update.install_target;
    return std::nullopt;
}

}  // namespace shell::updater
