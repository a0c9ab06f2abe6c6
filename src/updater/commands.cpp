#include "src/updater/commands.hpp"

namespace vintrel {

void check_update(const shell::App&, shell::CommandCall& call) { call.responder->reject("not available yet"); }
void install_update(const shell::App&, shell::CommandCall& call) { call.responder->reject("not available yet"); }

}  // namespace vintrel
