// The dialog service: the native save-file dialog, shown on the GUI thread while the asking thread waits
// for the user's answer. Registered as managed state (DialogService) by the "dialog" component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/base/result.hpp"
#include "shell/core/app.hpp"
#include "shell/core/bridge.hpp"

namespace shell::components {

// What a save-file dialog gave back: nothing (cancelled), a local path, or a URL for a file the desktop
// offered only as a URL (a portal, a remote location).
struct SaveFileAnswer {
    enum class Kind { Cancelled, Path, Url } kind = Kind::Cancelled;
    // The path's bytes (not necessarily UTF-8) or the URL's text.
    std::string value;

    static SaveFileAnswer cancelled() { return {}; }
    static SaveFileAnswer path(std::string p) { return {Kind::Path, std::move(p)}; }
    static SaveFileAnswer url(std::string u) { return {Kind::Url, std::move(u)}; }
};

// Stands in for the native dialog: called on the GUI thread with the preset name; an answer is taken as
// the user's, nullopt shows the native dialog after all. Lets tests and benchmarks run the whole save
// path without a person in front of a display.
using SaveFileResponder = std::function<std::optional<SaveFileAnswer>(const std::string& preset_name)>;

class DialogService {
public:
    explicit DialogService(SaveFileResponder responder = {}) : responder_(std::move(responder)) {}

    // Shows a save-file dialog whose only setting is the preset file name (no title, filters, folder or
    // parent) and blocks until it is closed. Must not be called on the GUI thread. Fails only when the
    // event loop is gone. With the page call it serves, the dialog lives only as long as that call: when
    // the call ends with its page, the dialog closes and answers as cancelled (and is never shown for a
    // call that has already ended).
    Result<SaveFileAnswer> save_file(const std::string& preset_name,
                                     std::shared_ptr<Responder> call = nullptr) const;

private:
    SaveFileResponder responder_;
};

std::shared_ptr<Component> make_dialog(SaveFileResponder responder = {});

}  // namespace shell::components
