/*
 * Implements the autostart component and AutoLaunch. setup builds one AutoLaunch from the package
 * name (or the configured product name when that is empty), the launch target and the component's
 * arguments, and puts it into the app's managed state. handle maps the three page commands onto
 * AutoLaunch and resolves or rejects the call with their result. enable writes the text of
 * entry_text, whose Exec line is assembled argument by argument with desktop_exec_arg.
 */
#include "shell/components/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "shell/base/os_error.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/paths/paths.hpp"

namespace shell::components {
namespace {

class AutostartComponent final : public Component {
public:
    explicit AutostartComponent(std::vector<std::string> args) : args_(std::move(args)) {}

    std::string name() const override { return "autostart"; }

    // setup must run before handle, since launch_ stays null until here.
    Status setup(App& app) override {
        const auto& product = app.context().package_info.name.empty() ? app.context().config.product_name
                                                                      : app.context().package_info.name;
        launch_ = std::make_shared<AutoLaunch>(product, current_launch_target(), args_);
        app.manage_ptr(launch_);
        return {};
    }

    // A known command returns true even when it fails, since the failure is already answered by
    // rejecting with its text; only unknown commands return false.
    bool handle(App&, const std::string& command, CommandCall& call) override {
        if (command == "enable") {
            auto st = launch_->enable();
            st.ok() ? call.responder->resolve(nullptr) : call.responder->reject(st.error());
        } else if (command == "disable") {
            auto st = launch_->disable();
            st.ok() ? call.responder->resolve(nullptr) : call.responder->reject(st.error());
        } else if (command == "is_enabled") {
            auto on = launch_->is_enabled();
            on.ok() ? call.responder->resolve(*on) : call.responder->reject(on.error());
        } else {
            return false;
        }
        return true;
    }

private:
    std::vector<std::string> args_;
    std::shared_ptr<AutoLaunch> launch_;
};

// The string escapes of a desktop entry value (the Exec key is of type string).
std::string escape_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
    // Reserved characters of the Exec key; an argument holding one (or empty) goes in double quotes, where
    // '"', '`', '$' and '\' take a backslash.
    static constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos) {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = arg;
    }
    // '%' is doubled after quoting and is not reserved, so 50% stays unquoted and becomes 50%%.
    std::string out;
    for (char c : quoted) out += c == '%' ? std::string("%%") : std::string(1, c);
    // The value escapes apply on top of the quoting: C:\x holds a reserved backslash, is quoted as
    // "C:\\x", and then each backslash is doubled again to "C:\\\\x".
    return escape_value(out);
}

std::string current_launch_target() {
    // An empty APPIMAGE counts as unset.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the length n is used; a failed read gives an
    // empty target, which enable refuses.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Result<std::filesystem::path> AutoLaunch::entry_path() const {
    auto dir = paths::config_dir("autostart");
    if (!dir.ok()) return dir;
    // For the name "app" this gives <config dir>/autostart/app.desktop.
    return *dir / (name_ + ".desktop");
}

std::string AutoLaunch::entry_text() const {
    std::string exec = desktop_exec_arg(executable_);
    for (const auto& a : args_) exec += " " + desktop_exec_arg(a);
    // Exec is not escaped again here, because desktop_exec_arg has already escaped each argument.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           escape_value(name_) +
           "\n"
           "Comment=" +
           escape_value(name_) +
           " startup script\n"
           "Exec=" +
           exec +
           "\n"
           "StartupNotify=false\n"
           "Terminal=false\n";
}

Result<bool> AutoLaunch::is_enabled() const {
    auto path = entry_path();
    if (!path.ok()) return std::move(path).take_error();
    std::error_code ec;
    // The non-throwing overload turns a failed check into os error text; a missing file is simply
    // false.
    bool exists = std::filesystem::exists(*path, ec);
    if (ec) return os_error(ec.value());
    return exists;
}

Status AutoLaunch::enable() const {
    // Refused before touching the filesystem, since the entry would have an empty Exec line.
    if (executable_.empty()) return err("the program's own path is unknown");
    auto path = entry_path();
    if (!path.ok()) return std::move(path).take_error();
    if (Status st = create_dir_all(path->parent_path()); !st.ok()) return st;
    return write_file_atomic(*path, entry_text());
}

Status AutoLaunch::disable() const {
    auto path = entry_path();
    if (!path.ok()) return std::move(path).take_error();
    // ENOENT means no entry exists, which counts as already disabled.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_error(errno);
    return {};
}

std::shared_ptr<Component> make_autostart(std::vector<std::string> args) {
    return std::make_shared<AutostartComponent>(std::move(args));
}

}  // namespace shell::components
