// Reading a page call's named arguments. Commands read their arguments by key from the call's JSON
// object; each reader fails with the text the page receives: "invalid args `KEY` for command `CMD`: ..."
// with a detail that says whether the key was missing, the call carried raw bytes, or the value had the
// wrong JSON type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/base/result.hpp"
#include "shell/core/bridge.hpp"

namespace shell::args {

// How a JSON value is named in type and value errors: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// "invalid type: DESCRIPTION, expected EXPECTED"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: DESCRIPTION, expected EXPECTED"
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

// The full rejection text for an argument that cannot be read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

Result<std::string> required_text(const CommandCall& call, std::string_view key);
// A missing key or JSON null gives nullopt.
Result<std::optional<std::string>> optional_text(const CommandCall& call, std::string_view key);
Result<bool> required_bool(const CommandCall& call, std::string_view key);

}  // namespace shell::args
