// The updater component: reads the configuration's "updater" section when the application is built and
// makes updaters from it for the program's update check and install.
#pragma once

#include <memory>
#include <string_view>

#include "shell/core/app.hpp"
#include "shell/updater/updater.hpp"

namespace shell::components {

std::shared_ptr<Component> make_updater();

// An updater for this application: the configured endpoints and key, the package version, and the file
// an AppImage install replaces (the AppImage recorded at start-up, else the running executable).
// `bundle_mark` is the program's package-kind mark ("appimage", "deb", "rpm"; anything else is none).
// Fails with the configuration's error or "Updater does not have any endpoints set."; a missing
// updater component is a broken invariant.
Result<updater::Updater> build_updater(const App& app, std::string_view bundle_mark);

// Tests only: the package size limit of the updates found from now on (MAX_PACKAGE_BYTES by default).
void set_max_package_bytes_for_testing(const App& app, std::uint64_t bytes);

}  // namespace shell::components
