#include "shell/context/context.hpp"

namespace shell {

const nlohmann::ordered_json* AppConfig::plugin_config(std::string_view name) const {
    if (!plugins.is_object()) return nullptr;
    const auto it = plugins.find(std::string(name));
    return it == plugins.end() ? nullptr : &*it;
}

}  // namespace shell
