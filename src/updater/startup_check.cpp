#include "src/updater/startup_check.hpp"

namespace vintrel {

void start_update_thread(const shell::App&) {}

}  // namespace vintrel
