// Reading a page call's JSON body: its bounds, and the two ways it is read. A command's named arguments
// are a few small values, parsed whole; a command that takes bytes may get them as a JSON array of byte
// values, which is read element by element straight into the bytes, so it never stands in memory as a
// tree of values (tens of bytes per element).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/base/result.hpp"

namespace shell {

// The largest JSON body of a command's named arguments: far beyond a few texts, paths and flags.
inline constexpr std::size_t MAX_JSON_BODY = std::size_t(1) << 20;
// The largest JSON body of a command that takes bytes, in its array form (8 to 16 million bytes as
// text); larger files travel as raw bytes. Any other JSON body of such a command has the bound above.
inline constexpr std::size_t MAX_BYTE_ARRAY_BODY = std::size_t(32) << 20;

inline constexpr const char* JSON_TOO_LARGE_TEXT = "the call's JSON payload is too large";
inline constexpr const char* JSON_UNREADABLE_TEXT = "the call's JSON payload could not be read";

// Whether the body is a JSON array: its first character after blanks opens one.
bool is_json_array(std::string_view text);

// The body as a JSON value; an empty body is the empty object.
Result<nlohmann::json> parse_json_body(std::string_view text);

// The bytes of a JSON array of integers 0 to 255, in order. A body that is not JSON fails with
// JSON_UNREADABLE_TEXT; one that is not an array with "invalid type: ..., expected a sequence"; the first
// element that is no such integer with "invalid value: ..., expected u8" or "invalid type: ..., expected
// u8". An empty body is the empty object.
Result<std::string> read_byte_array(std::string_view text);

}  // namespace shell
