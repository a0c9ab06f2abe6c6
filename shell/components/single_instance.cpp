#include "shell/components/single_instance.hpp"

namespace shell::components {
namespace {

class SingleInstanceComponent final : public Component {
public:
    std::string name() const override { return "single-instance"; }
};

}  // namespace

std::shared_ptr<Component> make_single_instance() { return std::make_shared<SingleInstanceComponent>(); }

}  // namespace shell::components
