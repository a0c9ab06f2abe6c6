#include "shell/components/autostart.hpp"

namespace shell::components {
namespace {

class AutostartComponent final : public Component {
public:
    std::string name() const override { return "autostart"; }
};

}  // namespace

std::shared_ptr<Component> make_autostart() { return std::make_shared<AutostartComponent>(); }

}  // namespace shell::components
