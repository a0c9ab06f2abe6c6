// The update found by the last successful check, waiting for install_update to take it.
#pragma once

#include <mutex>
#include <optional>

#include "shell/updater/updater.hpp"

namespace vintrel {

// One offered update: its version, notes, the manifest as received, and what download and install need.
using AvailableUpdate = shell::updater::Update;

struct Pending {
    std::mutex mu;
    std::optional<AvailableUpdate> update;
};

}  // namespace vintrel
