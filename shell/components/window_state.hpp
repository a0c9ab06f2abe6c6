// Saves and restores windows' size, position, maximized, visible, decorations and fullscreen in a JSON
// file of the configuration directory (".window-state.json"), keyed by window label.
//
// Restore: when a window is created (before it is first shown). A saved "visible" shows and focuses the
// window even when it was created hidden.
// Save: after the window stops moving or resizing (debounced, so a drag writes once), and once more when
// the event loop ends, which is when the visible, maximized and fullscreen flags are taken. Every write
// replaces the file atomically; a corrupt or foreign file is ignored and later overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/app.hpp"

namespace shell::components {

enum StateFlags : std::uint32_t {
    STATE_SIZE = 1,
    STATE_POSITION = 2,
    STATE_MAXIMIZED = 4,
    STATE_VISIBLE = 8,
    STATE_DECORATIONS = 16,
    STATE_FULLSCREEN = 32,
    STATE_ALL = 63,
};

inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

// One window's saved state.
struct WindowStateRecord {
    int width = 0, height = 0;
    int x = 0, y = 0;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

// The record as stored, and back; a value of the wrong shape gives nothing.
nlohmann::json window_state_to_json(const WindowStateRecord& record);
std::optional<WindowStateRecord> window_state_from_json(const nlohmann::json& value);

// The records of a window-state file's text, by window label: none when the text is not one JSON object
// (a NUL byte in it too, where the parser would stop and take what came before), and only the values of
// the right shape.
std::map<std::string, WindowStateRecord> window_states_from_text(std::string_view text);

std::shared_ptr<Component> make_window_state(std::uint32_t flags = STATE_ALL,
                                             std::string file_name = WINDOW_STATE_FILE);

}  // namespace shell::components
