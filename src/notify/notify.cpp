#include "src/notify/notify.hpp"

#include "shell/components/notification.hpp"
#include "shell/core/args.hpp"

namespace vintrel {

void show_notification(const shell::App& app, const std::string& title, const std::string& body,
                       const std::optional<std::string>& /*image*/,
                       const std::optional<std::string>& /*link*/) {
    // The picture and the link have nowhere to go: the notification carries neither a picture nor an
    // action, so both are dropped without looking at them.
    auto service = app.state<shell::components::NotificationService>();
    if (!service) return;
    service->show({title, body});
}

void notify_show(const shell::App& app, shell::CommandCall& call) {
    auto title = shell::args::required_text(call, "title");
    if (!title.ok()) return call.responder->reject(title.error());
    auto body = shell::args::required_text(call, "body");
    if (!body.ok()) return call.responder->reject(body.error());
    auto image = shell::args::optional_text(call, "image");
    if (!image.ok()) return call.responder->reject(image.error());
    auto link = shell::args::optional_text(call, "link");
    if (!link.ok()) return call.responder->reject(link.error());
    show_notification(app, *title, *body, *image, *link);
    call.responder->resolve(nullptr);
}

void notify_permission(const shell::App&, shell::CommandCall& call) {
    auto request = shell::args::required_bool(call, "request");
    if (!request.ok()) return call.responder->reject(request.error());
    call.responder->resolve("granted");
}

void open_notification_settings(const shell::App&, shell::CommandCall& call) {
    call.responder->reject("not supported");
}

}  // namespace vintrel
