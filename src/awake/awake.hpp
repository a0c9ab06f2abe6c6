// The keep-awake flag. This platform has no keep-awake hold to take, so the flag never becomes true; the
// user's choice lives in the settings file.
#pragma once

#include <mutex>

namespace vintrel {

struct Awake {
    std::mutex mu;
    bool active = false;
};

void awake_set(Awake& awake, bool on);

}  // namespace vintrel
