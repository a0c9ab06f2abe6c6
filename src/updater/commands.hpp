// The update page commands, answered from tasks of their own.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

void check_update(const shell::App& app, shell::CommandCall& call);
void install_update(const shell::App& app, shell::CommandCall& call);

}  // namespace vintrel
