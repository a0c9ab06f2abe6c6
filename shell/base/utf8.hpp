#pragma once

#include <string>
#include <string_view>

namespace shell {

// Bytes (a path, a name) as UTF-8 text: each ill-formed sequence becomes one U+FFFD, as the Unicode
// standard's maximal-subpart rule says. GLib's g_utf8_make_valid replaces every invalid byte instead.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8. NUL is a character like any other here; GLib's validators
// refuse it whenever a length is given.
bool is_utf8(std::string_view bytes);

// The code points of the bytes, each ill-formed sequence read as one U+FFFD (the same rule as lossy_utf8,
// which is also the WHATWG decoder's).
std::u32string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace shell
