// The program's application context, built from what the build compiled in.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "manifest/build_config.hpp"
#include "shell/assets/assets.hpp"
#include "shell/base/result.hpp"
#include "shell/context/context.hpp"

namespace vintrel {

// The start page table (every file of ui/).
shell::AssetTable embedded_assets();

// The 32x32 picture as raw RGBA, 4,096 bytes: the default icon of every window.
shell::Icon default_window_icon();

// The same picture as PNG file bytes, for the tray.
std::span<const std::uint8_t> tray_icon_png();
// The 128x128 picture as PNG file bytes, from which the tray's larger sizes are made.
std::span<const std::uint8_t> tray_icon_large_png();

// Builds the context from a configuration text. Fails when the text is not the expected JSON or the
// version is not a semantic version.
shell::Result<shell::AppContext> app_context_from_json(std::string_view config_json,
                                                       shell::AssetTable assets);

// Builds the context from the compiled-in configuration; the context takes over the asset table. The
// configuration is a constant of the build, so a failure is a broken build: a panic with its message
// (on the context thread that ends the thread, and run then ends the process with status 101).
shell::AppContext build_app_context(shell::AssetTable assets);

// Updates are enabled unless the package version is 0.0.0 (pre-release and build are not looked at).
bool updates_enabled(const shell::PackageInfo& info);

}  // namespace vintrel
