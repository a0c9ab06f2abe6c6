// The notification page commands.
#pragma once

#include <optional>
#include <string>

#include "shell/core/app.hpp"

namespace vintrel {

// Shows a desktop notification with this title and body, without waiting for the desktop. The image
// and the link are accepted and not used. Nothing is reported: with no notification server nothing
// shows.
void show_notification(const shell::App& app, const std::string& title, const std::string& body,
                       const std::optional<std::string>& image, const std::optional<std::string>& link);

// Synchronous: reads title, body, image and link, shows, answers null.
void notify_show(const shell::App& app, shell::CommandCall& call);
// Task body: reads `request`, answers "granted".
void notify_permission(const shell::App& app, shell::CommandCall& call);
// Always rejects with "not supported".
void open_notification_settings(const shell::App& app, shell::CommandCall& call);

}  // namespace vintrel
