#include "src/server/probe.hpp"

#include <nlohmann/json.hpp>

#include "shell/http/http.hpp"

namespace vintrel {
namespace {

// The real answer is a few bytes; a body beyond this is not the product's server.
constexpr std::uint64_t PROBE_MAX_BODY = 1024 * 1024;

constexpr const char* NOT_OURS = "not a Vintrel server";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

ProbeOutcome probe_server(std::string_view base, std::chrono::milliseconds timeout) {
    namespace http = shell::http;
    http::Request request;
    request.url = std::string(base) + "/api/auth";
    request.timeout = timeout;
    request.max_redirects = 10;
    request.max_body_bytes = PROBE_MAX_BODY;
    request.read_error_bodies = false;

    const http::Outcome outcome = http::get(request);
    if (!outcome.ok()) {
        const http::Error& e = outcome.error();
        switch (e.kind) {
            case http::ErrorKind::Setup:
            case http::ErrorKind::Connect:
            case http::ErrorKind::Timeout:
                return ProbeOutcome::nothing_listening();
            case http::ErrorKind::Request:
            case http::ErrorKind::Redirect:
                return ProbeOutcome::foreign(e.text);
            case http::ErrorKind::Body:
            case http::ErrorKind::TooLarge:
                return ProbeOutcome::foreign(NOT_OURS);
        }
        return ProbeOutcome::foreign(e.text);
    }

    const http::Response& response = outcome.response();
    if (response.status < 200 || response.status > 299) {
        return ProbeOutcome::foreign("answered " + http::status_text(response.status));
    }
    // Exactly one JSON value, whitespace around it allowed; the Content-Type is not looked at. The JSON
    // library would skip a leading UTF-8 byte-order mark, which is not whitespace.
    if (response.body.starts_with(UTF8_BOM)) return ProbeOutcome::foreign(NOT_OURS);
    const auto value = nlohmann::json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (value.is_object() && value.contains("required")) return ProbeOutcome::ours();
    return ProbeOutcome::foreign(NOT_OURS);
}

ProbeOutcome probe_server(std::uint16_t port, std::chrono::milliseconds timeout) {
    return probe_server("http://127.0.0.1:" + std::to_string(port), timeout);
}

}  // namespace vintrel
