// What the build compiles into the program: the configuration text, the start page table and the icon.
// The definitions are generated at build time (see CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/assets/assets.hpp"

namespace vintrel::embedded {

// manifest/config.json with the build's update endpoint and key filled in.
std::string_view config_json();

// Every file of ui/, brotli-compressed.
std::span<const shell::AssetEntry> ui_assets();

// icons/32x32.png decoded to RGBA, and the PNG file's own bytes.
std::span<const std::uint8_t> icon_rgba();
std::uint32_t icon_width();
std::uint32_t icon_height();
std::span<const std::uint8_t> icon_png();

// icons/128x128.png, the same way.
namespace large {
std::span<const std::uint8_t> icon_rgba();
std::uint32_t icon_width();
std::uint32_t icon_height();
std::span<const std::uint8_t> icon_png();
}  // namespace large

}  // namespace vintrel::embedded
