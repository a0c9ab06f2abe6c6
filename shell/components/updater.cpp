#include "shell/components/updater.hpp"

namespace shell::components {
namespace {

class UpdaterComponent final : public Component {
public:
    std::string name() const override { return "updater"; }
};

}  // namespace

std::shared_ptr<Component> make_updater() { return std::make_shared<UpdaterComponent>(); }

}  // namespace shell::components
