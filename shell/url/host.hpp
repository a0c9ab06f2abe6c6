// Internal pieces of the URL parser shared between its source files.
#pragma once

#include <string>
#include <string_view>

#include "shell/base/result.hpp"
#include "shell/base/utf8.hpp"

namespace shell::url_detail {

inline constexpr const char* kEmptyHost = "empty host";
inline constexpr const char* kIdnaError = "invalid international domain name";
inline constexpr const char* kInvalidPort = "invalid port number";
inline constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
inline constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
inline constexpr const char* kInvalidDomainChar = "invalid domain character";
inline constexpr const char* kRelativeWithoutBase = "relative URL without a base";
inline constexpr const char* kCannotBeABaseBase = "relative URL with a cannot-be-a-base base";
inline constexpr const char* kOverflow = "URLs more than 4 GB are not supported";

// The percent-encode sets of the standard, each a superset of the one before it (except that the
// fragment set and the query sets branch off the C0 control set separately).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

using shell::append_utf8;
using shell::decode_utf8_lossy;

bool in_encode_set(char32_t c, EncodeSet set);
// Appends c, UTF-8 percent-encoded when it is in the set.
void append_encoded(std::string& out, char32_t c, EncodeSet set);

// Parses a host from the code points the URL parser collected. Returns the serialized host (IPv6 in
// brackets). `opaque` is true for schemes that are not special.
Result<std::string> parse_host(std::u32string_view input, bool opaque);

}  // namespace shell::url_detail
