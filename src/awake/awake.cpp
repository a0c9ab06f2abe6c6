#include "src/awake/awake.hpp"

namespace vintrel {

void awake_set(Awake& awake, bool on) {
    std::lock_guard lock(awake.mu);
    // Nothing can be held here, so a change of mind always leaves the flag off.
    if (on != awake.active) awake.active = false;
}

}  // namespace vintrel
