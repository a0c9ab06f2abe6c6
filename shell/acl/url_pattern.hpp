// URL patterns for page origins, and glob patterns for window and web-view labels. Both are compiled once
// when the permission tables are built; matching a call only walks the compiled parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/base/result.hpp"

namespace shell::acl {

// A page URL taken apart the way URL patterns see it. Components are in their parsed (canonical) form:
// scheme and hostname in lower case, port "" when it is the scheme's default or absent, search without
// the leading "?" and hash without the leading "#".
struct PageUrl {
    std::string scheme;
    std::string hostname;
    std::string port;
    std::string pathname;
    std::string search;
    std::string hash;
};

// The subset of the URL Pattern standard that page grants need: a constructor string of the form
// "protocol://hostname[:port][/pathname][?search][#hash]" whose components are literal text and `*`
// wildcards (each `*` matches any run of characters, the empty one included). Username and password are
// not part of the subset and match anything. Named groups, regular-expression groups, `{}` groups and
// modifiers are refused when compiling. No Debian package offers URL Pattern matching for C++, hence the
// hand-written subset.
//
// Compiling follows the grant rules: a search or hash that the text leaves out or leaves empty becomes
// "*", and so does a pathname that is left out, empty or exactly "/". A port left out is the empty port
// (the scheme's default), so "http://h/*" does not match "http://h:8080/"; "http://h:*/*" matches both.
class UrlPattern {
public:
    static Result<UrlPattern> compile(std::string_view text);

    bool matches(const PageUrl& url) const;
    const std::string& source() const { return source_; }

private:
    // One component: literal runs and wildcards in order.
    struct Component {
        struct Part {
            bool wildcard = false;
            std::string literal;
        };
        std::vector<Part> parts;
        bool matches(std::string_view input) const;
    };
    static Result<Component> compile_component(std::string_view text, std::string_view name, bool lower);

    std::string source_;
    Component protocol_, hostname_, port_, pathname_, search_, hash_;
};

// A glob over a window or web-view label (`*`, `?` and `[...]` as in fnmatch). A label pattern without
// any glob character compares as plain text, case-sensitive.
class LabelGlob {
public:
    explicit LabelGlob(std::string pattern);

    bool matches(std::string_view label) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    bool literal_ = true;
};

}  // namespace shell::acl
