#include "shell/components/dialog.hpp"

namespace shell::components {
namespace {

class DialogComponent final : public Component {
public:
    std::string name() const override { return "dialog"; }
};

}  // namespace

std::shared_ptr<Component> make_dialog() { return std::make_shared<DialogComponent>(); }

}  // namespace shell::components
