// The link and file commands: open a web or mail link, show the folder of a recording.
#pragma once

#include <string>

#include "shell/base/result.hpp"

namespace vintrel {

// Parses `url` as an absolute URL; only http, https and mailto are opened, with the parsed (normalised)
// form handed to the opener.
shell::Status open_url(const std::string& url);

// Opens the folder that holds `rel` inside the recordings folder `root`. Both sides are resolved to
// canonical paths; the file must lie inside the root (whole components) and be a regular file.
shell::Status reveal_file(const std::string& root, const std::string& rel);

// The part of reveal_file that decides: the canonical path of the recording, or the failure text.
shell::Result<std::string> resolve_recording(const std::string& root, const std::string& rel);

}  // namespace vintrel
