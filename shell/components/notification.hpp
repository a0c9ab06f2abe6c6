// The notification service: desktop notifications through the freedesktop notification protocol on the
// session bus (org.freedesktop.Notifications). Registered as managed state (NotificationService) by the
// "notification" component.
#pragma once

#include <memory>
#include <string>

#include "shell/core/app.hpp"

namespace shell::components {

struct Notification {
    std::string title;
    std::string body;
};

class NotificationService {
public:
    explicit NotificationService(std::string app_name) : app_name_(std::move(app_name)) {}

    // Hands the notification to the desktop's notification server on a detached task and returns at
    // once. Only the summary (title) and body are set; icon, actions, hints and time-out are left to the
    // server. The outcome is not reported: without a bus or a server nothing is shown.
    void show(Notification notification) const;

private:
    std::string app_name_;
};

std::shared_ptr<Component> make_notification();

}  // namespace shell::components
