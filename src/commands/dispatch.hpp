// The program's page-command handler.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

bool invoke_dispatch(shell::App& app, shell::CommandCall& call);

}  // namespace vintrel
