// Start at login through an XDG autostart desktop entry: $XDG_CONFIG_HOME/autostart/<name>.desktop (or
// ~/.config/autostart), whose Exec line starts this executable (or, under an AppImage, the AppImage file)
// with the configured arguments. The component puts an AutoLaunch into managed state and answers the
// page calls "plugin:autostart|enable", "|disable" and "|is_enabled".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"

namespace shell::components {

class AutoLaunch {
public:
    AutoLaunch(std::string name, std::string executable, std::vector<std::string> args)
        : name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

    // Where the entry lies; read from the environment at each call.
    Result<std::filesystem::path> entry_path() const;
    // The entry's text.
    std::string entry_text() const;
    // Whether the entry exists.
    Result<bool> is_enabled() const;
    // Writes the entry (atomically), creating the autostart folder.
    Status enable() const;
    // Removes the entry; no entry is no error.
    Status disable() const;

private:
    std::string name_;
    std::string executable_;
    std::vector<std::string> args_;
};

// One argument of an Exec key as the desktop entry specification wants it: quoted when it holds a
// reserved character, '%' doubled, and the string escapes of the key's value applied.
std::string desktop_exec_arg(std::string_view arg);

// The executable a login entry should start: $APPIMAGE when set, else this process's executable.
std::string current_launch_target();

std::shared_ptr<Component> make_autostart(std::vector<std::string> args);

}  // namespace shell::components
