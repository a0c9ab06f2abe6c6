/*
 * Performs HTTP(S) GET requests over libcurl and follows redirects itself, one hop at a time. get
 * resolves the URL and builds a fresh easy handle for each hop, then points the header, body and
 * progress callbacks at one shared Hop. After curl_easy_perform, get turns the Hop's flags and
 * libcurl's code into an ErrorKind, a Response, or the next URL to fetch. The header callback
 * parses each head, and at the end of a final head it decides whether to stop there. The body
 * callback enforces the size cap, and the progress callback checks cancellation and slowness.
 */
#include "shell/http/http.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace shell::http {
namespace {

// curl_global_init must run before any easy handle is made; call_once makes threads that call get
// for the first time at the same moment wait for a single init.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// ASCII case-insensitive comparison, used for header names and the scheme prefix; sizes must match
// first, so "a" and "ab" are unequal.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Only the back also drops CR and LF, since header lines arrive ending in "\r\n": "
// text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Lower case first, then upper case; empty values count as unset.
std::string env_pair(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    // An empty string means neither variable is set; callers take it as "no setting".
    return {};
}

// These deleters let every early return in get release the URL handle, the easy handle and the
// header list.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Copies the part into an owned string and frees libcurl's copy; a missing part or a failure
// yields "", which callers treat as absent.
std::string url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// The normalised absolute form of url, resolved against base when base is given; nullopt when it does not
// parse or is not http(s).
std::optional<std::string> resolve_http_url(const std::string* base, const std::string& url) {
    UrlPtr u(curl_url());
    if (!u) return std::nullopt;
    if (base != nullptr && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string full = url_part(u.get(), CURLUPART_URL);
    if (full.empty()) return std::nullopt;
    return full;
}

// Used only on output of resolve_http_url, whose scheme compared equal to "http" or "https", so a
// plain prefix test is enough.
bool is_https(const std::string& normalised_url) { return normalised_url.starts_with("https://"); }

// Watches how many bytes arrived lately: too slow once fewer than `min_bytes` arrived in the last
// `window` (counted from the start). Only the newest chunks that together reach min_bytes are kept, so
// the arrival time of the min_bytes-th newest byte is the time of the oldest chunk kept.
class SlowWatch {
public:
    using Clock = std::chrono::steady_clock;
    // min_bytes is raised to at least 1. With 0, the test in arrived would always hold, and the
    // loop would pop every chunk and then read front() of an empty deque.
    SlowWatch(std::chrono::milliseconds window, std::uint64_t min_bytes)
        : window_(window), min_bytes_(std::max<std::uint64_t>(min_bytes, 1)) {}

    // The window opens once the connection is made: connecting (TCP, proxy, TLS) has a limit of its own,
    // and a handshake slowed by a busy machine is no slow answer.
    bool started() const { return start_.has_value(); }
    // Only the first call records a time, so calls from both arrived and progress_cb are harmless.
    void start() {
        if (!start_) start_ = Clock::now();
    }

    // Bytes arriving also open the window, in case no progress tick has seen the connection yet.
    void arrived(std::size_t n) {
        if (n == 0) return;
        start();
        recent_.emplace_back(Clock::now(), n);
        kept_ += n;
        // Drops the oldest chunk while the others still reach min_bytes. Example with min 100 and
        // chunks 60, 50, 30: kept is 140 and 140-60 is 80, so all stay. A chunk of 40 makes 180,
        // 180-60 is 120, so 60 goes; then 120-50 is 70, so 50, 30 and 40 stay. The deque never
        // empties, because the test needs other chunks to hold at least 1 byte.
        while (kept_ - recent_.front().second >= min_bytes_) {
            kept_ -= recent_.front().second;
            recent_.pop_front();
        }
    }
    bool too_slow() const {
        if (!start_) return false;
        // Example with a 10 s window and min 100: if only 80 bytes came in 10 s since start, the
        // answer is too slow. Once 100 bytes are kept, the window counts from the oldest kept
        // chunk instead.
        const auto since = kept_ < min_bytes_ ? *start_ : recent_.front().first;
        return Clock::now() - since >= window_;
    }

private:
    std::chrono::milliseconds window_;
    std::uint64_t min_bytes_;
    // Empty until the connection is made; too_slow reports false until then.
    std::optional<Clock::time_point> start_;
    // Arrival time and size of the newest chunks, oldest at the front.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> recent_;
    // Sum of the sizes in recent_.
    std::uint64_t kept_ = 0;
};

// Only these codes are followed. 300 and 304 come back as plain answers without being followed.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's callbacks see.
struct Hop {
    // Both pointers refer to get's locals and are valid only while curl_easy_perform runs.
    const Request* request = nullptr;
    const std::string* url = nullptr;
    // progress_cb reads connection timing through this handle.
    CURL* handle = nullptr;
    // Cleared by header_line at each new status line, so only the final head survives.
    Response response;
    // Set at the first final head; after it, get reports any failure as a body error.
    bool head_done = false;
    bool stopped_at_head = false;  // ended on purpose once the head was complete
    // Set either from an announced Content-Length or from the bytes actually received; get checks
    // it before anything else.
    bool too_large = false;
    bool too_slow = false;
    // Empty when the request's slow_window is zero.
    std::optional<SlowWatch> slow;
    // The announced length, passed on to on_chunk; nullopt when absent or unparsable.
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> next_url;  // a redirect to follow
};

// Accepts 1 to 19 ASCII digits only. 19 digits stay below the uint64 maximum, so the sum cannot
// overflow. Signs, spaces or more digits give nullopt, and the length is then unknown.
std::optional<std::uint64_t> parse_length(std::string_view v) {
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Decides at the end of a head whether to stop there. Returns false to stop the transfer.
bool on_head_complete(Hop& hop) {
    // Set even when the transfer stops here.
    hop.head_done = true;
    const long status = hop.response.status;
    if (is_redirect(status)) {
        if (auto loc = hop.response.header("location")) {
            // The Location is resolved against the URL of the current hop.
            if (auto next = resolve_http_url(hop.url, *loc)) {
                hop.next_url = std::move(next);
                hop.stopped_at_head = true;
                return false;
            }
            // A Location that parses as a URL of another scheme cannot be followed.
            UrlPtr u(curl_url());
            // The Location resolved but is not http(s). The absolute form is still recorded, so
            // get fails with a Redirect error that names it. A Location that does not parse, or a
            // 3xx without one, falls through and is handled like any other answer.
            if (u && curl_url_set(u.get(), CURLUPART_URL, hop.url->c_str(), 0) == CURLUE_OK &&
                curl_url_set(u.get(), CURLUPART_URL, loc->c_str(), 0) == CURLUE_OK) {
                hop.next_url = url_part(u.get(), CURLUPART_URL);
                hop.stopped_at_head = true;
                return false;
            }
        }
    }
    // An error answer whose body is not wanted ends here, whatever length it announces.
    if (!hop.request->read_error_bodies && (status < 200 || status > 299)) {
        hop.stopped_at_head = true;
        return false;
    }
    // An unparsable Content-Length leaves the length unknown, and the cap is then enforced only as
    // bytes arrive.
    if (auto v = hop.response.header("content-length")) hop.content_length = parse_length(trim(*v));
    if (hop.request->max_body_bytes && hop.content_length) {
        if (*hop.content_length > *hop.request->max_body_bytes) {
            hop.too_large = true;
            return false;
        }
        // Bounded by what the caller accepts, so an announced length cannot make us allocate more: one
        // buffer of the right size instead of a growing one (an update package is up to 1 GiB).
        hop.response.body.reserve(static_cast<size_t>(*hop.content_length));
    }
    return true;
}

// libcurl calls this once per header line, including status lines and the blank line ending each
// head. Header bytes also count for the slow watch.
size_t header_line(char* data, size_t size, size_t n, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t len = size * n;
    if (hop.slow) hop.slow->arrived(len);
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new head: 1xx interim answers come before the final one.
        hop.response.headers.clear();
        hop.response.reason.clear();
        hop.response.status = 0;
        // For "HTTP/1.1 404 Not Found\r\n", rest is "404 Not Found\r\n", which gives status 404
        // and reason "Not Found". With no space, rest is empty and status stays 0.
        std::string_view rest =
            line.substr(line.find(' ') == std::string_view::npos ? len : line.find(' ') + 1);
        if (rest.size() >= 3) {
            long code = 0;
            // Parsing stops at the first non-digit, so "20x" gives status 20.
            for (size_t i = 0; i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
                code = code * 10 + (rest[i] - '0');
            hop.response.status = code;
            hop.response.reason = std::string(trim(rest.substr(3)));
        }
        return len;
    }
    if (trim(line).empty()) {
        // Only a final head (status 200 or more) is judged; the blank line after a 1xx head just
        // goes on. Returning 0 makes libcurl abort the transfer, which get accepts when
        // stopped_at_head is set.
        if (hop.response.status >= 200) return on_head_complete(hop) ? len : 0;
        return len;
    }
    const auto colon = line.find(':');
    // Lines without a colon are dropped. Duplicate headers are all kept in order, and find_header
    // returns the first.
    if (colon != std::string_view::npos)
        hop.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
    return len;
}

size_t body_bytes(char* data, size_t size, size_t n, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t len = size * n;
    if (hop.slow) hop.slow->arrived(len);
    const auto cap = hop.request->max_body_bytes;
    // Checked before appending, so the body never exceeds the cap. Returning 0 aborts the
    // transfer, and get reports TooLarge.
    if (cap && hop.response.body.size() + len > *cap) {
        hop.too_large = true;
        return 0;
    }
    hop.response.body.append(data, len);
    // on_chunk gets this chunk's size and the announced length, or nullopt when none was given.
    if (hop.request->on_chunk) hop.request->on_chunk(len, hop.content_length);
    return len;
}

// No exception may cross libcurl's C frames: one (out of memory, say) ends the transfer instead.
size_t header_cb(char* data, size_t size, size_t n, void* user) noexcept {
    try {
        return header_line(data, size, n, user);
    } catch (...) {
        return 0;
    }
}
size_t write_cb(char* data, size_t size, size_t n, void* user) noexcept {
    try {
        return body_bytes(data, size, n, user);
    } catch (...) {
        return 0;
    }
}

// libcurl calls this about once a second while nothing arrives, and more often while bytes flow.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<Hop*>(user);
    // A nonzero return aborts the transfer. get reports a Request error before the final head and
    // a Body error after it.
    if (hop.request->cancelled && hop.request->cancelled()) return 1;
    if (hop.slow && !hop.slow->started()) {
        // Zero until the connection is made and the request is about to go.
        curl_off_t ready = 0;
        if (curl_easy_getinfo(hop.handle, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready > 0)
            hop.slow->start();
    }
    // The flag lets get report a Timeout instead of libcurl's abort code.
    if (hop.slow && hop.slow->too_slow()) {
        hop.too_slow = true;
        return 1;
    }
    return 0;
}

// libcurl's built-in bundle file, when it has one that does not exist: a missing file would fail every
// handshake, even one that the given (or built-in) folder of roots could verify.
bool builtin_ca_file_missing(CURL* c) {
    char* builtin = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CAINFO, &builtin) != CURLE_OK || builtin == nullptr) return false;
    struct stat st {};
    // Any stat failure counts as missing.
    return ::stat(builtin, &st) != 0;
}

Error make_error(ErrorKind kind, const std::string& url) {
    const char* phrase = "error sending request";
    switch (kind) {
        case ErrorKind::Setup:
            phrase = "builder error";
            break;
        case ErrorKind::Redirect:
            phrase = "error following redirect";
            break;
        case ErrorKind::Body:
            phrase = "error reading response body";
            break;
        case ErrorKind::TooLarge:
            phrase = "response body too large";
            break;
        case ErrorKind::Connect:
        case ErrorKind::Timeout:
        case ErrorKind::Request:
            break;
    }
    return Error{kind, std::string(phrase) + " for url (" + url + ")", url};
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    // The first header whose name matches, ignoring case, wins.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

std::string proxy_for_url(const std::string& url) {
    std::string specific;
    // Any https: URL, in any case, uses the https variables; every other URL uses the http ones.
    // all_proxy applies only when the specific pair is empty, and an empty result means no proxy.
    if (url.size() >= 6 && iequals(std::string_view(url).substr(0, 6), "https:"))
        specific = env_pair("https_proxy", "HTTPS_PROXY");
    else
        specific = env_pair("http_proxy", "HTTP_PROXY");
    return specific.empty() ? env_pair("all_proxy", "ALL_PROXY") : specific;
}

std::string no_proxy_list() { return env_pair("no_proxy", "NO_PROXY"); }

Outcome get(const Request& request) {
    global_init();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A zero or negative timeout means no deadline. The deadline covers all hops together, not
    // each one.
    const bool has_deadline = request.timeout.count() > 0;
    const auto deadline = start + request.timeout;

    auto first = resolve_http_url(nullptr, request.url);
    // A URL that does not parse or is not http(s) is a Setup error before any connection.
    if (!first) return make_error(ErrorKind::Setup, request.url);
    std::string url = std::move(*first);
    // https_only is checked here for the first URL and again for every redirect target.
    if (request.https_only && !is_https(url)) return make_error(ErrorKind::Request, url);
    int redirects = 0;

    // Each pass is one hop with a fresh handle; only url and the redirect count carry over.
    for (;;) {
        std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        if (!curl) return make_error(ErrorKind::Setup, url);
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        for (const auto& [k, v] : request.headers) {
            // libcurl sends "Name;" as a header with an empty value, where "Name:" alone would
            // remove the header.
            const std::string line = v.empty() ? k + ";" : k + ": " + v;
            // On failure the old list stays owned and is freed by its deleter.
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next == nullptr) return make_error(ErrorKind::Setup, url);
            (void)headers.release();
            headers.reset(next);
        }
        long timeout_ms = 0;
        if (has_deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A budget used up between hops is a Timeout. A zero timeout_ms sets no limit in
            // libcurl.
            if (left.count() <= 0) return make_error(ErrorKind::Timeout, url);
            timeout_ms = static_cast<long>(left.count());
        }
        // Looked up again for each hop, because a redirect can change the scheme and so the proxy.
        const std::string proxy = proxy_for_url(url);
        const std::string no_proxy = no_proxy_list();

        Hop hop;
        hop.request = &request;
        hop.url = &url;
        if (request.slow_window.count() > 0) hop.slow.emplace(request.slow_window, request.slow_min_bytes);
        CURL* c = curl.get();
        hop.handle = c;
        bool set_ok = true;
        // Gathers every setopt failure so one check after all the settings suffices.
        auto opt = [&](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
        opt(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
        opt(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
        // Keeps libcurl from using signals for its timeouts, as needed when it runs on several
        // threads.
        opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
        // Redirects are followed by this loop, so each target passes the https_only, max_redirects
        // and proxy steps.
        opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
        opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https"));
        opt(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        opt(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms));
        if (request.connect_timeout.count() > 0)
            opt(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                                 static_cast<long>(request.connect_timeout.count())));
        // The progress callback is installed only when slowness or cancellation has to be watched.
        if (hop.slow || request.cancelled) {
            opt(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
            opt(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb));
            opt(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop));
        }
        // An explicit (possibly empty) proxy keeps libcurl from reading the environment on its own.
        opt(curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()));
        opt(curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str()));
        // Keeps a proxy's CONNECT answer out of header_cb, so its "HTTP/1.1 200" head is not taken
        // as the final answer.
        opt(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
        opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
        opt(curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
        opt(curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
        if (!request.ca_file.empty()) {
            opt(curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()));
            opt(curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, request.ca_file.c_str()));
        } else if (builtin_ca_file_missing(c)) {
            // Clearing the missing bundle file leaves verification to the CA path.
            opt(curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
        }
        if (!request.ca_path.empty()) {
            opt(curl_easy_setopt(c, CURLOPT_CAPATH, request.ca_path.c_str()));
            opt(curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, request.ca_path.c_str()));
        }
        if (headers) opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
        opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb));
        opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop));
        opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb));
        opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop));
        if (!set_ok) return make_error(ErrorKind::Setup, url);

        const CURLcode rc = curl_easy_perform(c);
        // too_large comes first, because it is set both at the head and during the body, with rc
        // nonzero either way.
        if (hop.too_large) return make_error(ErrorKind::TooLarge, url);
        // A stop at the head makes rc nonzero on purpose, yet the hop succeeded.
        if (rc != CURLE_OK && !hop.stopped_at_head) {
            // Once a final head is in, every failure counts as a body error, even a timeout or a
            // cancel.
            if (hop.head_done) return make_error(ErrorKind::Body, url);
            if (hop.too_slow) return make_error(ErrorKind::Timeout, url);
            switch (rc) {
                case CURLE_COULDNT_CONNECT:
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                    return make_error(ErrorKind::Connect, url);
                case CURLE_OPERATION_TIMEDOUT:
                    return make_error(ErrorKind::Timeout, url);
                default:
                    return make_error(ErrorKind::Request, url);
            }
        }
        if (hop.next_url) {
            auto next = resolve_http_url(nullptr, *hop.next_url);
            // Example: with max_redirects 2, two redirects are followed and a third gives a
            // Redirect error.
            if (!next || ++redirects > request.max_redirects)
                return make_error(ErrorKind::Redirect, *hop.next_url);
            if (request.https_only && !is_https(*next)) return make_error(ErrorKind::Request, *next);
            url = std::move(*next);
            continue;
        }
        // The response carries the URL of the last hop, after any redirects.
        hop.response.url = url;
        return std::move(hop.response);
    }
}

// Returns a static phrase for known codes and nullptr for any other, which status_text replaces.
const char* reason_phrase(long status) {
    switch (status) {
        // clang-format off
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // clang-format on
        default:
            return nullptr;
    }
}

}  // namespace shell::http
