// One running instance per user and session bus. The first instance owns a well-known D-Bus name derived
// from the application identifier ("<identifier>.SingleInstance") and exports one method on it; a later
// launch finds the name taken, hands its arguments and working directory over through that method and
// ends with status 0 while the application is still being built, before any tray, window or server.
//
// An instance that has begun to end (App::begin_exit) refuses the hand-over; the later launch then waits
// (bounded) for the name to be released and runs as the instance itself, so a launch during an exit is
// never lost with the ending instance.
//
// Without a reachable session bus there is nobody to hand over to and nobody to guard against: the
// program then starts as a normal, unguarded instance and says so on stderr.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"

namespace shell::components {

// Called in the running instance, on the GUI thread, with a later launch's full argument list (program
// name first) and its working directory.
using SecondInstanceHandler =
    std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;

std::shared_ptr<Component> make_single_instance(SecondInstanceHandler on_second_instance);

// The bus name and object path used for an identifier; characters D-Bus does not allow become '_'.
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

}  // namespace shell::components
