// The program's page-command handler: the one place where the program's own command names are known.
#pragma once

#include <string>
#include <vector>

#include "shell/core/app.hpp"

namespace vintrel {

// Called on the GUI thread with a call that passed the permission check. Answers the synchronous
// commands at once and hands the asynchronous ones to detached tasks; returns false (leaving the call
// unanswered) for any name that is not one of the program's ten commands.
bool invoke_dispatch(shell::App& app, shell::CommandCall& call);

// The commands whose entries say they take bytes, for the shell's context (AppContext::
// byte_array_commands): the shell reads their JSON arrays as bytes, and the page API bounds them so.
std::vector<std::string> byte_array_commands();

}  // namespace vintrel
