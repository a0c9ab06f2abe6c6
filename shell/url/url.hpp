// URL parsing, serialization and origins after the WHATWG URL Standard.
//
// No Debian package offers a WHATWG URL parser for C++ (the C libraries there follow RFC 3986, which
// disagrees with browsers on hosts, backslashes, IPv4 forms and percent-encoding), so the parser is written
// here. International domain names go through libidn2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/result.hpp"

namespace shell {

// The origin of a URL: either a tuple (scheme, host, port) or opaque.
//
// An opaque origin carries no identity here, so it is never the same origin as anything, not even a copy
// of itself. Callers that compare origins before navigating therefore treat opaque origins as "different",
// which at worst costs one extra navigation.
class Origin {
public:
    static Origin opaque();
    static Origin tuple(std::string scheme, std::string host, std::optional<uint16_t> port);

    bool is_opaque() const { return opaque_; }
    // "scheme://host[:port]", or "null" when opaque.
    std::string serialize() const;

    // Only meaningful for tuple origins; empty for an opaque one.
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    // nullopt when the URL gave no port or the scheme's default port.
    std::optional<uint16_t> port() const { return port_; }

    // Tuple origins are the same when scheme, host and port are equal; opaque origins never are.
    bool same_origin(const Origin& other) const;
    bool operator==(const Origin& other) const { return same_origin(other); }

private:
    bool opaque_ = true;
    std::string scheme_;
    std::string host_;
    std::optional<uint16_t> port_;
};

// A parsed URL. It keeps its serialization and the offsets of the components inside it.
//
// Failures carry one text per kind: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base" and
// "URLs more than 4 GB are not supported".
class Url {
public:
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The serialization.
    const std::string& href() const { return href_; }
    // Lower-case scheme without the colon.
    std::string_view scheme() const { return slice(0, scheme_end_); }
    // Scheme with the colon, as in "https:".
    std::string protocol() const { return std::string(slice(0, scheme_end_ + 1)); }
    std::string_view username() const { return slice(user_begin_, user_end_); }
    std::string_view password() const { return slice(pass_begin_, pass_end_); }
    // The serialized host (IPv6 in brackets); nullopt when the URL has no host, "" for an empty host.
    std::optional<std::string> host() const;
    // The serialized host, or "" when there is none.
    std::string hostname() const { return std::string(slice(host_begin_, host_end_)); }
    // nullopt when no port was given or it is the scheme's default.
    std::optional<uint16_t> port() const { return port_; }
    // The port, else the scheme's default port, else nullopt (schemes without a known default).
    std::optional<uint16_t> port_or_known_default() const;
    std::string pathname() const { return std::string(slice(path_begin_, path_end())); }
    // Without the '?'; nullopt when there is no query.
    std::optional<std::string> query() const;
    // Without the '#'; nullopt when there is no fragment.
    std::optional<std::string> fragment() const;
    // "?query", or "" when the query is missing or empty.
    std::string search() const;
    // "#fragment", or "" when the fragment is missing or empty.
    std::string hash() const;
    bool has_opaque_path() const { return opaque_path_; }
    bool is_special() const;
    Origin origin() const;

    bool operator==(const Url& other) const { return href_ == other.href_; }

private:
    friend struct UrlBuilder;
    static constexpr uint32_t npos = UINT32_MAX;

    Url() = default;
    std::string_view slice(uint32_t b, uint32_t e) const { return std::string_view(href_).substr(b, e - b); }
    uint32_t path_end() const;

    std::string href_;
    uint32_t scheme_end_ = 0;  // index of the ':' after the scheme
    uint32_t user_begin_ = 0, user_end_ = 0;
    uint32_t pass_begin_ = 0, pass_end_ = 0;
    uint32_t host_begin_ = 0, host_end_ = 0;
    uint32_t path_begin_ = 0;
    uint32_t query_begin_ = npos;     // index of the '?'
    uint32_t fragment_begin_ = npos;  // index of the '#'
    std::optional<uint16_t> port_;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

// Replaces each "%" followed by two hex digits with the byte they name; anything else is kept as it is.
std::string percent_decode(std::string_view in);

}  // namespace shell
