#include "shell/components/window_state.hpp"

namespace shell::components {
namespace {

class WindowStateComponent final : public Component {
public:
    std::string name() const override { return "window-state"; }
};

}  // namespace

std::shared_ptr<Component> make_window_state() { return std::make_shared<WindowStateComponent>(); }

}  // namespace shell::components
