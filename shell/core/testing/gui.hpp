// Test helpers for code that runs on the shell's GUI thread: pump the loop until a condition holds, and
// evaluate a script in a window's page and read its JSON-serialisable result. Tests only.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/base/result.hpp"
#include "shell/core/window.hpp"

namespace shell::testing {

// Iterates the default main context until done() holds or the time runs out; returns done().
bool pump_until(const std::function<bool()>& done, double seconds = 20);
// Pumps for the given time.
void pump_for(double seconds);
// Evaluates script in the window's page (as a function body when it contains "return"), waits for the
// result and gives it as JSON. Call on the GUI thread.
Result<nlohmann::json> eval_json(const Window& window, const std::string& script, double seconds = 10);

}  // namespace shell::testing
