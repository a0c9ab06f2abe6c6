#include "shell/components/updater.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>

#include "shell/base/panic.hpp"

namespace shell::components {
namespace {

class UpdaterComponent final : public Component {
public:
    std::string name() const override { return "updater"; }

    Status setup(App& app) override {
        // A bad section is reported by every check instead of failing the whole program's start.
        config_.emplace(updater::parse_config(app.context().config.plugin_config("updater")));
        // APPIMAGE is read once, while the application is built and before other threads look at the
        // environment.
        install_target_ = updater::appimage_install_target(std::getenv("APPIMAGE"));
        // The install folders carry the program's own name and identifier, so that only they are cleared.
        const AppConfig& config = app.context().config;
        owner_ = updater::InstallFolderOwner{config.product_name, config.identifier};
        // What an install ended by a kill (or by an exit while its package tool ran) left behind.
        updater::remove_stale_install_dirs(updater::install_places(install_target_), owner_);
        return {};
    }

    // The exit stops a download or install under way, and waits while one removes what it wrote or puts
    // the new AppImage in place.
    void on_event(App&, const RunEvent& event) override {
        if (event.kind == RunEvent::Kind::Exit) interrupt_->trigger();
    }

    Result<updater::Updater> build(const App& app, std::string_view bundle_mark) const {
        if (!config_) return err("the updater component was not set up");
        if (!config_->ok()) return err(config_->error());
        updater::Options options;
        options.config = config_->value();
        options.current_version = app.context().package_info.version;
        options.mark = updater::parse_package_kind(bundle_mark);
        options.install_target = install_target_;
        options.max_package_bytes = max_package_bytes_.load();
        options.interrupt = interrupt_;
        options.install_owner = owner_;
        return updater::Updater::build(std::move(options));
    }

    std::atomic<std::uint64_t> max_package_bytes_{updater::MAX_PACKAGE_BYTES};

private:
    std::optional<Result<updater::Config>> config_;
    std::filesystem::path install_target_;
    updater::InstallFolderOwner owner_;
    std::shared_ptr<updater::Interrupt> interrupt_ = std::make_shared<updater::Interrupt>();
};

UpdaterComponent& find(const App& app) {
    auto component = std::dynamic_pointer_cast<UpdaterComponent>(app.component("updater"));
    if (!component) panic("the updater component is not registered");
    return *component;
}

}  // namespace

std::shared_ptr<Component> make_updater() { return std::make_shared<UpdaterComponent>(); }

Result<updater::Updater> build_updater(const App& app, std::string_view bundle_mark) {
    return find(app).build(app, bundle_mark);
}

void set_max_package_bytes_for_testing(const App& app, std::uint64_t bytes) {
    find(app).max_package_bytes_.store(bytes);
}

}  // namespace shell::components
