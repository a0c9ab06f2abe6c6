#include "src/commands/dispatch.hpp"

namespace vintrel {

bool invoke_dispatch(shell::App&, shell::CommandCall&) { return false; }

}  // namespace vintrel
