// A small HTTP client on libcurl, set up afresh for every request: GET only, an overall deadline that
// covers every redirect hop and the body, optional limits on connecting and on slow or silent answers,
// redirects followed by hand up to a limit, an optional https-only rule, an optional cap on the body size,
// proxies from the environment and explicit TLS trust roots. Certificates and host names are always
// verified.
//
// Proxies: libcurl on its own ignores the upper-case HTTP_PROXY, so the variables are read here and handed
// to libcurl explicitly. For each variable the lower-case name wins over the upper-case one when both are
// set (the convention of curl, wget and most other clients). An http URL uses http_proxy/HTTP_PROXY, an
// https URL https_proxy/HTTPS_PROXY, and either falls back to all_proxy/ALL_PROXY. no_proxy/NO_PROXY is
// passed on as libcurl's no-proxy list (comma-separated host names, domains, addresses or "*").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace shell::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string url;
    // Sent as given. libcurl adds "Accept: */*" unless an Accept header is given here.
    Headers headers;
    // Covers connecting, every redirect hop, the answer head and the body. Zero means no deadline.
    std::chrono::milliseconds timeout{0};
    // Each hop's connection (TCP, proxy and TLS handshakes); zero means libcurl's default.
    std::chrono::milliseconds connect_timeout{0};
    // When the window is not zero, a hop fails once fewer than min_bytes (answer head and body together)
    // arrived within the last window, counted from the moment the hop's connection is made. min_bytes 1 makes
    // it a limit on silence. Checked about once a second while nothing arrives, so it ends up to a second
    // late.
    std::chrono::milliseconds slow_window{0};
    std::uint64_t slow_min_bytes = 1;
    // When true, the address and every redirect target must be https; anything else ends the request
    // (kind Request, naming the refused address) before a connection is made to it.
    bool https_only = false;
    // Redirects (301, 302, 303, 307, 308 with a usable Location) followed in a row; one more is an error.
    int max_redirects = 10;
    // When set, a Content-Length above it, or more body bytes than it, ends the request with TooLarge.
    std::optional<std::uint64_t> max_body_bytes;
    // When false, the body of an answer outside 200..299 is not read: the request ends at its head.
    bool read_error_bodies = true;
    // Trust roots; empty means libcurl's built-in default (its built-in file only while that file exists).
    std::string ca_file;
    std::string ca_path;
    // When set, asked about once a second and with each arrival: true ends the request (kind Body once the
    // answer head is in, else Request).
    std::function<bool()> cancelled;
    // Called with each chunk of body bytes as it arrives, and the announced length when there is one.
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct Response {
    long status = 0;
    std::string reason;  // as the server sent it in the status line
    Headers headers;     // of the final answer, in arrival order
    std::string body;
    std::string url;  // the address that gave this answer, after redirects

    // First header of that name (names compare case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind {
    Setup,     // the client could not be set up, or the URL is not usable
    Connect,   // no connection was made (refused, unreachable, name or proxy not resolved)
    Timeout,   // the deadline or a slow-answer limit passed before a complete answer head
    Request,   // connected, but the exchange failed before a complete answer head; or not https
    Redirect,  // a redirect could not be followed, or one more than the limit
    Body,      // the answer head arrived but reading the body failed (its time limits included)
    TooLarge,  // the body is larger than max_body_bytes
};

struct Error {
    ErrorKind kind;
    std::string text;  // one line, e.g. "error sending request for url (http://127.0.0.1:1/x)"
    std::string url;   // the address concerned
};

class Outcome {
public:
    Outcome(Response r) : v_(std::move(r)) {}  // NOLINT: implicit on purpose
    Outcome(Error e) : v_(std::move(e)) {}     // NOLINT

    bool ok() const { return v_.index() == 0; }
    Response& response() { return std::get<0>(v_); }
    const Response& response() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<Response, Error> v_;
};

// Performs the request on the calling thread; blocks until done or the deadline passes.
Outcome get(const Request& request);

// The proxy that get() would use for url, from the environment ("" for none), and the no-proxy list.
std::string proxy_for_url(const std::string& url);
std::string no_proxy_list();

// The standard reason phrase of an HTTP status code, or nullptr when the code has none.
const char* reason_phrase(long status);

// The status as "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// The value of the first header of that name (names compare case-insensitively).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

}  // namespace shell::http
