#include "shell/components/dialog.hpp"

#include <gtk/gtk.h>

#include <future>

#include "shell/base/glib.hpp"
#include "shell/base/panic.hpp"
#include "shell/core/gui.hpp"

namespace shell::components {
namespace {

using Reply = std::shared_ptr<std::promise<SaveFileAnswer>>;

SaveFileAnswer answer_of(GtkFileChooser* chooser) {
    glib::Object<GFile> file(gtk_file_chooser_get_file(chooser));
    if (!file) return SaveFileAnswer::cancelled();
    if (glib::Chars path{g_file_get_path(file.get())}) return SaveFileAnswer::path(path.get());
    glib::Chars uri(g_file_get_uri(file.get()));
    return SaveFileAnswer::url(uri ? uri.get() : "");
}

// Runs on the GUI thread. The dialog is shown without a nested main loop; its response settles the
// reply, which the waiting worker receives.
void open_save_dialog(const std::string& preset_name, Reply reply) {
    glib::Object<GtkFileChooserNative> native(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native.get()), preset_name.c_str());
    // GTK replaces an existing file silently unless told to ask first; a "no" there leaves the dialog
    // open, and closing it then answers as any cancel does.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native.get()), TRUE);
    auto* held = new Reply(std::move(reply));
    g_signal_connect_data(
        native.get(), "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            glib::Object<GtkNativeDialog> owned(dialog);  // the reference the dialog was shown with
            auto* r = static_cast<Reply*>(data);
            SaveFileAnswer answer = response == GTK_RESPONSE_ACCEPT ? answer_of(GTK_FILE_CHOOSER(dialog))
                                                                    : SaveFileAnswer::cancelled();
            (*r)->set_value(std::move(answer));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, GConnectFlags(0));
    // The dialog lives on until its response, which drops this reference.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.release()));
}

class DialogComponent final : public Component {
public:
    explicit DialogComponent(SaveFileResponder responder) : responder_(std::move(responder)) {}
    std::string name() const override { return "dialog"; }
    Status setup(App& app) override {
        app.manage(DialogService(responder_));
        return {};
    }

private:
    SaveFileResponder responder_;
};

}  // namespace

Result<SaveFileAnswer> DialogService::save_file(const std::string& preset_name) const {
    if (gui::is_gui_thread()) panic("the save dialog was asked for on the GUI thread, which it would block");
    auto reply = std::make_shared<std::promise<SaveFileAnswer>>();
    auto answer = reply->get_future();
    Status posted = gui::post([this, preset_name, reply]() mutable {
        if (responder_) {
            if (auto given = responder_(preset_name)) {
                reply->set_value(std::move(*given));
                return;
            }
        }
        open_save_dialog(preset_name, std::move(reply));
    });
    if (!posted.ok()) return std::move(posted).take_error();
    reply.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return err(gui::LOOP_GONE);
    }
}

std::shared_ptr<Component> make_dialog(SaveFileResponder responder) {
    return std::make_shared<DialogComponent>(std::move(responder));
}

}  // namespace shell::components
