/*
 * Declares the factory for the "fs" component.
 */
#pragma once

#include <memory>

#include "shell/core/app.hpp"

namespace shell::components {

std::shared_ptr<Component> make_fs();

}  // namespace shell::components
