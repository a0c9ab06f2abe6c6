/*
 * Compiles URL pattern text into six components (protocol, hostname, port, pathname, search, hash)
 * of literal runs and `*` wildcards, and matches parsed page URLs and window or web-view labels
 * against them. compile cuts the text at "://" and then at the ":", "/", "?" and "#" delimiters,
 * turns a left-out search, hash or pathname into "*", and compiles each piece through
 * compile_component. It then clears a literal port equal to the scheme's default so that it
 * matches the empty port. A URL matches only when every component matches its field; LabelGlob
 * compares plain labels as text and hands glob labels to fnmatch.
 */
#include "shell/acl/url_pattern.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

namespace shell::acl {
namespace {

// Only ASCII A–Z is folded, whatever the locale; every other byte, UTF-8 bytes included, passes
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A ":" followed by one of these starts a named group, so "/:id" is refused while "/a:1" stays
// literal.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// The port a URL leaves out for these schemes; a literal pattern port equal to it is the empty port,
// as a parsed URL writes it.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    // Any other scheme, a wildcard protocol included, yields an empty view, which no non-empty
    // literal port equals, so its port is never cleared.
    return {};
}

}  // namespace

Result<UrlPattern::Component> UrlPattern::compile_component(std::string_view text, std::string_view name,
                                                            bool lower) {
    // IPv6 hosts are exempt from the named-group test; otherwise the ':' before 'a' in "[fe80::a]"
    // would be refused.
    const bool ipv6_host = name == "hostname" && !text.empty() && text.front() == '[';
    Component c;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '*') {
            // Runs of `*` collapse into one wildcard part, so parts always alternate between
            // literal and wildcard, which Component::matches relies on.
            if (c.parts.empty() || !c.parts.back().wildcard) c.parts.push_back({true, {}});
            continue;
        }
        const bool named_group = ch == ':' && !ipv6_host && i + 1 < text.size() && is_name_start(text[i + 1]);
        if (ch == '(' || ch == ')' || ch == '{' || ch == '}' || ch == '+' || ch == '?' || ch == '\\' ||
            named_group) {
            // Any one of these characters fails the whole pattern; the message names the component
            // and its text.
            return err("unsupported syntax in the " + std::string(name) + " \"" + std::string(text) + "\"");
        }
        // Protocol and hostname are compiled with lower set, so their literals compare against the
        // already lower-case URL fields.
        if (c.parts.empty() || c.parts.back().wildcard) c.parts.push_back({false, {}});
        c.parts.back().literal.push_back(lower ? ascii_lower(ch) : ch);
    }
    return c;
}

bool UrlPattern::Component::matches(std::string_view input) const {
    // An empty component matches only empty input; this is how a left-out port admits just the
    // default (empty) port.
    if (parts.empty()) return input.empty();
    std::size_t first = 0, last = parts.size();
    // A leading literal is a prefix, a trailing literal a suffix; literals between wildcards are found
    // left to right, each as early as possible, which is enough when `*` is the only wildcard.
    if (!parts.front().wildcard) {
        const std::string& lit = parts.front().literal;
        if (parts.size() == 1) return input == lit;
        if (input.substr(0, lit.size()) != lit) return false;
        input.remove_prefix(lit.size());
        ++first;
    }
    if (!parts.back().wildcard) {
        const std::string& lit = parts.back().literal;
        // The suffix is cut before the middle literals are searched, so they cannot use its
        // characters: "*.example.com" on "a.b.example.com" leaves "a.b" and matches.
        if (input.size() < lit.size() || input.substr(input.size() - lit.size()) != lit) return false;
        input.remove_suffix(lit.size());
        --last;
    }
    for (std::size_t i = first; i < last; ++i) {
        if (parts[i].wildcard) continue;
        // The earliest occurrence is taken; with `*` the only wildcard, a later choice never
        // succeeds where this one fails.
        const std::size_t at = input.find(parts[i].literal);
        if (at == std::string_view::npos) return false;
        input.remove_prefix(at + parts[i].literal.size());
    }
    return true;
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return err("unsupported URL pattern (expected protocol://hostname): " + std::string(text));
    }
    std::string_view protocol = text.substr(0, sep);
    std::string_view rest = text.substr(sep + 3);

    std::size_t host_end;
    if (!rest.empty() && rest.front() == '[') {
        host_end = rest.find(']');
        if (host_end == std::string_view::npos)
            return err("unclosed IPv6 host in URL pattern: " + std::string(text));
        ++host_end;
    } else {
        host_end = rest.find_first_of(":/?#");
        if (host_end == std::string_view::npos) host_end = rest.size();
    }
    std::string_view hostname = rest.substr(0, host_end);
    rest.remove_prefix(host_end);

    std::string_view port, pathname, search, hash;
    if (!rest.empty() && rest.front() == ':') {
        // When no delimiter follows, find yields npos and min clamps the end to the text size.
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        port = rest.substr(1, end - 1);
        rest.remove_prefix(end);
    }
    if (!rest.empty() && rest.front() == '/') {
        const std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
        pathname = rest.substr(0, end);
        rest.remove_prefix(end);
    } else if (!rest.empty() && rest.front() != '?' && rest.front() != '#') {
        return err("unsupported URL pattern: " + std::string(text));
    }
    if (!rest.empty() && rest.front() == '?') {
        const std::size_t end = std::min(rest.find('#'), rest.size());
        search = rest.substr(1, end - 1);
        rest.remove_prefix(end);
    }
    // The hash takes all the remaining text, so "#a?b" keeps the "?" and is then refused by
    // compile_component.
    if (!rest.empty() && rest.front() == '#') hash = rest.substr(1);

    // Grant rule: what the text leaves out or leaves empty here means "anything".
    if (search.empty()) search = "*";
    if (hash.empty()) hash = "*";
    if (pathname.empty() || pathname == "/") pathname = "*";

    UrlPattern p;
    p.source_ = std::string(text);
    auto compile_into = [&text](Component& into, std::string_view part, std::string_view name,
                                bool lower) -> Status {
        auto c = compile_component(part, name, lower);
        if (!c) return err("invalid URL pattern " + std::string(text) + ": " + c.error());
        into = std::move(*c);
        return {};
    };
    // Components compile in order, and the first failure returns with the whole pattern text in
    // its message.
    if (auto s = compile_into(p.protocol_, protocol, "protocol", true); !s) return std::move(s).take_error();
    if (auto s = compile_into(p.hostname_, hostname, "hostname", true); !s) return std::move(s).take_error();
    if (auto s = compile_into(p.port_, port, "port", false); !s) return std::move(s).take_error();
    if (auto s = compile_into(p.pathname_, pathname, "pathname", false); !s) return std::move(s).take_error();
    if (auto s = compile_into(p.search_, search, "search", false); !s) return std::move(s).take_error();
    if (auto s = compile_into(p.hash_, hash, "hash", false); !s) return std::move(s).take_error();

    // A literal port equal to the literal protocol's default port is the empty port.
    if (p.protocol_.parts.size() == 1 && !p.protocol_.parts[0].wildcard && p.port_.parts.size() == 1 &&
        !p.port_.parts[0].wildcard &&
        p.port_.parts[0].literal == default_port(p.protocol_.parts[0].literal)) {
        p.port_.parts.clear();
    }
    return p;
}

bool UrlPattern::matches(const PageUrl& url) const {
    return protocol_.matches(url.scheme) && hostname_.matches(url.hostname) && port_.matches(url.port) &&
           pathname_.matches(url.pathname) && search_.matches(url.search) && hash_.matches(url.hash);
}

// pattern_ is declared before literal_, so it is initialised first and the scan reads the moved-in
// text.
LabelGlob::LabelGlob(std::string pattern)
    : pattern_(std::move(pattern)), literal_(pattern_.find_first_of("*?[\\") == std::string::npos) {}

bool LabelGlob::matches(std::string_view label) const {
    if (literal_) return label == pattern_;
    // fnmatch reads C strings: a label with an embedded NUL could only match a cut-off copy of itself.
    if (label.find('\0') != std::string_view::npos) return false;
    // With flags 0, `*` and `?` also match "/", and a backslash quotes the next character.
    return fnmatch(pattern_.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace shell::acl
