#include "shell/components/notification.hpp"

namespace shell::components {
namespace {

class NotificationComponent final : public Component {
public:
    std::string name() const override { return "notification"; }
};

}  // namespace

std::shared_ptr<Component> make_notification() { return std::make_shared<NotificationComponent>(); }

}  // namespace shell::components
