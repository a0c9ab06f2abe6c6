// The setup step: run once on the GUI thread when the event loop is ready.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

shell::Status setup_app(shell::App& app, bool start_hidden);

}  // namespace vintrel
