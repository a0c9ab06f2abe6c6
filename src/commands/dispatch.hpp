// The program's page-command handler: the one place where the program's own command names are known.
#pragma once

#include "shell/core/app.hpp"

namespace vintrel {

// Called on the GUI thread with a call that passed the permission check. Answers the synchronous
// commands at once and hands the asynchronous ones to detached tasks; returns false (leaving the call
// unanswered) for any name that is not one of the program's ten commands.
bool invoke_dispatch(shell::App& app, shell::CommandCall& call);

}  // namespace vintrel
