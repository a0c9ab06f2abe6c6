#include "shell/components/dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <vector>

#include "shell/base/glib.hpp"
#include "shell/base/panic.hpp"
#include "shell/core/gui.hpp"

namespace shell::components {
namespace {

// How often a dialog closed from inside a loop of GTK's own looks whether that loop has returned.
constexpr guint RELEASE_CHECK_MS = 100;

// Lets go of a closed dialog from the outermost loop only. GTK asks before replacing a file in a loop of
// its own, run inside the dialog's code: a page that goes while that question is open must not take the
// dialog away under that code, which goes on once the question's loop has returned.
void release_from_outer_loop(glib::Object<GtkNativeDialog> dialog) {
    g_timeout_add(
        RELEASE_CHECK_MS,
        [](gpointer d) -> gboolean {
            if (g_main_depth() > 1) return G_SOURCE_CONTINUE;
            g_object_unref(d);
            return G_SOURCE_REMOVE;
        },
        dialog.release());
}

std::vector<GtkWidget*> toplevels() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(all);
    return out;
}

// Answers "no" to the questions GTK asks over a dialog's window (whether to replace a file): each runs a
// loop of its own, which returns with that answer, and its window goes. Destroying such a window instead
// would leave GTK's code that asked holding a freed window.
void decline_questions_over(GtkWidget* window) {
    std::vector<glib::Object<GtkDialog>> questions;
    for (GtkWidget* w : toplevels())
        if (GTK_IS_DIALOG(w) && gtk_window_get_transient_for(GTK_WINDOW(w)) == GTK_WINDOW(window))
            questions.emplace_back(GTK_DIALOG(g_object_ref(w)));
    for (auto& q : questions) gtk_dialog_response(q.get(), GTK_RESPONSE_CANCEL);
}

constexpr const char* WINDOW_KEY = "shell-dialog-window";

// Notes on the dialog the window GTK showed for it, for as long as that window exists.
void note_window(GtkNativeDialog* dialog, GtkWidget* window) {
    auto* cell = new GtkWidget*(window);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(cell));
    g_object_set_data_full(G_OBJECT(dialog), WINDOW_KEY, cell, [](gpointer p) {
        auto* c = static_cast<GtkWidget**>(p);
        if (*c) g_object_remove_weak_pointer(G_OBJECT(*c), reinterpret_cast<gpointer*>(c));
        delete c;
    });
}

// The window GTK shows for the dialog; none where a desktop portal shows it, or once it is gone.
GtkWidget* window_of(GtkNativeDialog* dialog) {
    auto* cell = static_cast<GtkWidget**>(g_object_get_data(G_OBJECT(dialog), WINDOW_KEY));
    return cell ? *cell : nullptr;
}

// One open dialog and the answer its asker waits for: given once, by the dialog's response or by the end
// of the call it serves, whichever comes first. GUI thread only.
struct Open {
    std::promise<SaveFileAnswer> reply;
    bool answered = false;
    glib::Object<GtkNativeDialog> dialog;  // until answered

    // The dialog's own answer; it has closed itself.
    void answer(SaveFileAnswer a) {
        if (answered) return;
        answered = true;
        dialog.reset();
        reply.set_value(std::move(a));
    }
    // The call it serves ended: it closes as a cancel (no response follows a hide), and a question it
    // is asking goes with it.
    void close() {
        if (answered) return;
        answered = true;
        if (auto d = std::move(dialog)) {
            if (GtkWidget* window = window_of(d.get())) decline_questions_over(window);
            gtk_native_dialog_hide(d.get());
            release_from_outer_loop(std::move(d));
        }
        reply.set_value(SaveFileAnswer::cancelled());
    }
};
using Reply = std::shared_ptr<Open>;

SaveFileAnswer answer_of(GtkFileChooser* chooser) {
    glib::Object<GFile> file(gtk_file_chooser_get_file(chooser));
    if (!file) return SaveFileAnswer::cancelled();
    if (glib::Chars path{g_file_get_path(file.get())}) return SaveFileAnswer::path(path.get());
    glib::Chars uri(g_file_get_uri(file.get()));
    return SaveFileAnswer::url(uri ? uri.get() : "");
}

// Runs on the GUI thread. The dialog is shown without a nested main loop; its response settles the
// reply, which the waiting worker receives.
void open_save_dialog(const std::string& preset_name, Reply reply, const std::shared_ptr<Responder>& call) {
    // The window GTK makes for the dialog is the file chooser window that is new once the dialog shows.
    const std::vector<GtkWidget*> before = toplevels();
    glib::Object<GtkFileChooserNative> native(
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native.get()), preset_name.c_str());
    // GTK replaces an existing file silently unless told to ask first; a "no" there leaves the dialog
    // open, and closing it then answers as any cancel does.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native.get()), TRUE);
    reply->dialog.reset(GTK_NATIVE_DIALOG(g_object_ref(native.get())));
    auto* held = new Reply(reply);
    g_signal_connect_data(
        native.get(), "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto& r = *static_cast<Reply*>(data);
            r->answer(response == GTK_RESPONSE_ACCEPT ? answer_of(GTK_FILE_CHOOSER(dialog))
                                                      : SaveFileAnswer::cancelled());
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
    for (GtkWidget* w : toplevels())
        if (GTK_IS_FILE_CHOOSER_DIALOG(w) && std::find(before.begin(), before.end(), w) == before.end())
            note_window(GTK_NATIVE_DIALOG(native.get()), w);
    // A dialog of a page that goes closes with it, and what the page would have saved is not written.
    if (call) call->on_end([reply] { reply->close(); });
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

Result<SaveFileAnswer> DialogService::save_file(const std::string& preset_name,
                                                std::shared_ptr<Responder> call) const {
    if (gui::is_gui_thread()) panic("the save dialog was asked for on the GUI thread, which it would block");
    auto reply = std::make_shared<Open>();
    auto answer = reply->reply.get_future();
    Status posted = gui::post([this, preset_name, reply, call = std::move(call)]() mutable {
        if (call && call->ended()) {
            reply->answer(SaveFileAnswer::cancelled());
            return;
        }
        if (responder_) {
            if (auto given = responder_(preset_name)) {
                reply->answer(std::move(*given));
                return;
            }
        }
        open_save_dialog(preset_name, std::move(reply), call);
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
