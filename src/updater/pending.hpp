// The update found by the last successful check, waiting for install_update to take it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vintrel {

struct AvailableUpdate {
    std::string version;
    std::optional<std::string> notes;
    nlohmann::json raw;  // the whole manifest document as received
    std::string download_url;
    std::string signature;
};

struct Pending {
    std::mutex mu;
    std::optional<AvailableUpdate> update;
};

}  // namespace vintrel
