// Semantic versions as defined by SemVer 2.0.0: MAJOR.MINOR.PATCH, optional dot-separated pre-release
// identifiers after "-", optional build metadata after "+". Parsing is strict: no leading "v", no
// leading zeros in numeric parts, no blanks.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/result.hpp"

namespace shell {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers

    static Result<Version> parse(std::string_view text);

    std::string to_string() const;

    // Identity: every part, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
    // Order: major, minor and patch, then the pre-release parts by SemVer precedence (a release above its
    // pre-releases), then the build parts, identifier by identifier like pre-release ones, none lowest. So a
    // rebuild published as "1.0.0+2" is newer than "1.0.0". Equivalent exactly when equal.
    friend std::weak_ordering operator<=>(const Version& a, const Version& b);
};

}  // namespace shell
