/*
 * Parses semantic version text into three unsigned 64-bit numbers plus pre-release and build
 * identifier lists, formats it back, and orders versions. `parse` splits at the first '+' and then
 * at the first '-' before it, and reads major.minor.patch from what remains. Comparison goes
 * through the numbers, then release versus pre-release, then the pre-release lists, and last the
 * build lists.
 */
#include "shell/semver/semver.hpp"

#include <algorithm>
#include <limits>

namespace shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
    if (s.empty()) return err(std::string("empty ") + what + " version number");
    if (!all_digits(s)) return err(std::string("invalid character in ") + what + " version number");
    if (s.size() > 1 && s[0] == '0') return err(std::string("leading zero in ") + what + " version number");
    std::uint64_t value = 0;
    for (char c : s) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This checks that value * 10 + digit would still fit in `uint64` before computing it, so
        // a number with too many digits ends with an error instead of wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return err(std::string(what) + " version number is too large");
        value = value * 10 + digit;
    }
    return value;
}

// Splits a dot-separated identifier list; numeric identifiers are checked for leading zeros only
// where the rules ask for it (pre-release, not build metadata).
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
    const char* what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // When no dot remains, the rest of the string is the last identifier. "a..b" yields an
        // empty identifier and is rejected.
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty()) return err(std::string("empty identifier in ") + what);
        if (!std::all_of(id.begin(), id.end(), is_ident_char))
            return err(std::string("invalid character in ") + what);
        // "0" alone is allowed, but "01" is not. "0a" also passes, because it is not all digits.
        if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
            return err("leading zero in numeric pre-release identifier");
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare by value, which also works beyond 64 bits; build identifiers may have
// leading zeros, and two that are equal by value ("01", "1") are then ordered by their text so that only
// identical identifiers are equivalent.
std::weak_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // All-zero text such as "000" has no non-zero character, so `find_first_not_of` returns
        // npos. The `min` then clamps the offset to the size and gives an empty view, the same as
        // for "0".
        const std::string_view av = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string_view bv = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
        // With leading zeros stripped, the shorter digit string is the smaller number: "9" < "10",
        // and this holds at any length.
        if (av.size() != bv.size()) return av.size() <=> bv.size();
        if (int c = av.compare(bv); c != 0) return c <=> 0;
        // "01" and "1" are equal by value. Their texts differ, and since '0' < '1', "01" sorts
        // first.
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below an alphanumeric one: "9" < "a".
    if (an != bn) return an ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.compare(b) <=> 0;
}

// Identifier by identifier; a list that is a prefix of the other is the lower.
std::weak_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // When all shared identifiers are equal, the shorter list is lower: ["alpha"] < ["alpha",
    // "1"].
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return err("empty string, expected a semantic version");
    std::string_view core = text;
    std::string_view pre_text, build_text;
    bool has_pre = false, has_build = false;
    // The build part is split off first, so a '-' inside it is never taken as the pre-release
    // separator. For example, "1.0.0+b-1" has build "b-1" and no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build_text = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    // Only the first '-' separates, so "1.0.0-rc-1" has the pre-release identifier "rc-1".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_text = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const auto dot1 = core.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos)
        return err("expected major.minor.patch in \"" + std::string(text) + "\"");

    Version v;
    auto major = parse_number(core.substr(0, dot1), "major");
    if (!major) return std::move(major).take_error();
    auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
    if (!minor) return std::move(minor).take_error();
    auto patch = parse_number(core.substr(dot2 + 1), "patch");
    if (!patch) return std::move(patch).take_error();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, true);
        if (!ids) return std::move(ids).take_error();
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, false);
        if (!ids) return std::move(ids).take_error();
        v.build = std::move(*ids);
    }
    return v;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    // Parsed lists never hold empty identifiers, so a non-empty list always prints at least one
    // character after the separator.
    if (!pre.empty()) out += '-' + join(pre);
    if (!build.empty()) out += '+' + join(build);
    return out;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build parts come last; none at all is the lowest.
    return compare_identifiers(a.build, b.build);
}

}  // namespace shell
