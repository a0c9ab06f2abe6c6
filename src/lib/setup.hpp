// The setup step: run once on the GUI thread when the event loop is ready. Makes the tray with its menu,
// applies keep-awake, creates the main window, starts the server task and the periodic update check.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

shell::Status setup_app(shell::App& app, bool start_hidden);

}  // namespace vintrel
