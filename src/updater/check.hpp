// The program's one update check: asks the update host for a newer release, then records the finding in
// the tray's "update" item and in Pending.
#pragma once

#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "src/updater/pending.hpp"

namespace vintrel {

inline constexpr const char* CHECK_FOR_UPDATES_TEXT = "Check for updates\u2026";
std::string install_update_text(const std::string& display_version);

// What check_update answers the page.
struct UpdateCheck {
    bool enabled = false;
    bool available = false;
    std::optional<std::string> version;  // the display version of the update found
    std::optional<std::string> notes;

    // {"enabled":…,"available":…,"version":…,"notes":…}, compact, absent texts as null.
    std::string to_json() const;
};

// The manifest's top-level display_version when it is a JSON string, else the update's version.
std::string update_display_version(const AvailableUpdate& update);

// Runs one check. Blocks (network, then the GUI thread for the tray text): never call it on the GUI
// thread. A failed check changes nothing and gives the updater's text unchanged.
shell::Result<UpdateCheck> check_for_update(const shell::App& app);

// Takes the pending update out, leaving the slot empty.
std::optional<AvailableUpdate> take_pending(const shell::App& app);

}  // namespace vintrel
