#include "src/updater/check.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "manifest/build_config.hpp"
#include "manifest/context.hpp"
#include "shell/base/panic.hpp"
#include "shell/components/updater.hpp"
#include "src/lib/tray_items.hpp"

namespace vintrel {
namespace {

std::shared_ptr<Pending> pending_state(const shell::App& app) {
    auto pending = app.state<Pending>();
    if (!pending) shell::panic("state not managed: Pending");
    return pending;
}

}  // namespace

std::string install_update_text(const std::string& display_version) {
    return "Install update " + display_version + "\u2026";
}

std::string UpdateCheck::to_json() const {
    nlohmann::ordered_json j;
    j["enabled"] = enabled;
    j["available"] = available;
    j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
    j["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

std::string update_display_version(const AvailableUpdate& update) {
    if (update.raw.is_object()) {
        auto it = update.raw.find("display_version");
        if (it != update.raw.end() && it->is_string()) return it->get<std::string>();
    }
    return update.version;
}

shell::Result<UpdateCheck> check_for_update(const shell::App& app) {
    if (!updates_enabled(app.context().package_info)) return UpdateCheck{};

    auto updater = shell::components::build_updater(app, BUNDLE_TYPE);
    if (!updater.ok()) return std::move(updater).take_error();
    auto found = updater->check();
    if (!found.ok()) return std::move(found).take_error();
    std::optional<AvailableUpdate> update = std::move(*found);

    UpdateCheck result;
    result.enabled = true;
    result.available = update.has_value();
    if (update) {
        result.version = update_display_version(*update);
        result.notes = update->notes;
    }

    // The tray text first, then Pending; a tray that cannot take the text (the loop is gone) is ignored.
    if (auto tray = app.state<TrayUpdateItem>())
        (void)tray->item.set_text(update ? install_update_text(*result.version) : CHECK_FOR_UPDATES_TEXT);

    auto pending = pending_state(app);
    {
        std::lock_guard lock(pending->mu);
        pending->update = std::move(update);
    }
    return result;
}

std::optional<AvailableUpdate> take_pending(const shell::App& app) {
    auto pending = pending_state(app);
    std::lock_guard lock(pending->mu);
    std::optional<AvailableUpdate> taken = std::move(pending->update);
    pending->update.reset();
    return taken;
}

}  // namespace vintrel
