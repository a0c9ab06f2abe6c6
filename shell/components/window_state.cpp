#include "shell/components/window_state.hpp"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/core/gui.hpp"
#include "shell/core/internal.hpp"
#include "shell/paths/fsutil.hpp"
#include "shell/runtime/runtime.hpp"

namespace shell::components {
namespace {

using nlohmann::json;

// How long after the last move or resize the state is written.
constexpr guint SAVE_DELAY_MS = 400;
// A window's record takes some 200 bytes; a larger file is none the program wrote.
constexpr std::size_t STATE_FILE_MAX_BYTES = 1024 * 1024;

GtkWindow* native(const Window& window) {
    GtkWidget* w = window.inner()->window;
    return w ? GTK_WINDOW(w) : nullptr;
}

bool window_state_has(GtkWindow* w, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

class WindowStateComponent final : public Component,
                                   public std::enable_shared_from_this<WindowStateComponent> {
public:
    WindowStateComponent(std::uint32_t flags, std::string file_name)
        : flags_(flags), file_name_(std::move(file_name)) {}

    std::string name() const override { return "window-state"; }

    Status setup(App& app) override {
        auto dir = app.config_dir();
        if (!dir.ok()) return {};  // nowhere to keep it: windows open with their own defaults
        path_ = *dir / file_name_;
        load();
        return {};
    }

    // On the GUI thread, inside the window's creation and before it is first shown.
    void on_window_created(App&, const Window& window) override {
        GtkWindow* w = native(window);
        if (!w) return;
        auto it = records_.find(window.label());
        if (it != records_.end()) restore(w, it->second);
        tracked_.push_back(window);
        std::weak_ptr<WindowStateComponent> self = shared_from_this();
        std::string label = window.label();
        (void)window.on_event([self, label](const WindowEvent& ev) {
            auto me = self.lock();
            if (!me) return;
            if (ev.kind == WindowEvent::Kind::Moved || ev.kind == WindowEvent::Kind::Resized)
                me->schedule_save();
        });
    }

    void on_event(App&, const RunEvent& event) override {
        if (event.kind != RunEvent::Kind::Exit) return;
        if (save_timer_) {
            g_source_remove(save_timer_);
            save_timer_ = 0;
        }
        // Without the display the windows' geometry cannot be read; the last save stands.
        if (!event.display_lost) save();
    }

private:
    void load() {
        auto text = read_file_if_present(path_, STATE_FILE_MAX_BYTES);
        if (!text.ok()) {
            std::fprintf(stderr, "cannot read the window state in %s: %s\n", path_.c_str(),
                         text.error().c_str());
            return;
        }
        if (!*text) return;
        for (auto& [label, record] : window_states_from_text(**text)) records_[label] = record;
    }

    void restore(GtkWindow* w, const WindowStateRecord& r) {
        if ((flags_ & STATE_DECORATIONS) != 0) gtk_window_set_decorated(w, r.decorated);
        if ((flags_ & STATE_SIZE) != 0 && r.width > 0 && r.height > 0) {
            gtk_window_set_default_size(w, r.width, r.height);
            gtk_window_resize(w, r.width, r.height);
        }
        if ((flags_ & STATE_POSITION) != 0) gtk_window_move(w, r.x, r.y);
        if ((flags_ & STATE_MAXIMIZED) != 0 && r.maximized) gtk_window_maximize(w);
        if ((flags_ & STATE_FULLSCREEN) != 0 && r.fullscreen) gtk_window_fullscreen(w);
        if ((flags_ & STATE_VISIBLE) != 0 && r.visible) {
            gtk_widget_show(GTK_WIDGET(w));
            gtk_window_present(w);
        }
    }

    // Takes what the windows show now. Size and position are taken only while a window is in its normal
    // state, so that leaving a maximized or fullscreen window restores its normal geometry.
    void capture() {
        std::vector<Window> alive;
        for (auto& window : tracked_) {
            GtkWindow* w = native(window);
            if (!w) continue;
            alive.push_back(window);
            WindowStateRecord& r = records_[window.label()];
            const bool maximized = window_state_has(w, GDK_WINDOW_STATE_MAXIMIZED);
            const bool fullscreen = window_state_has(w, GDK_WINDOW_STATE_FULLSCREEN);
            const bool iconified = window_state_has(w, GDK_WINDOW_STATE_ICONIFIED);
            if (!maximized && !fullscreen && !iconified && gtk_widget_get_visible(GTK_WIDGET(w))) {
                gtk_window_get_size(w, &r.width, &r.height);
                gtk_window_get_position(w, &r.x, &r.y);
            } else if (r.width <= 0 || r.height <= 0) {
                gtk_window_get_size(w, &r.width, &r.height);
            }
            r.maximized = maximized;
            r.fullscreen = fullscreen;
            r.visible = gtk_widget_get_visible(GTK_WIDGET(w));
            r.decorated = gtk_window_get_decorated(w);
        }
        tracked_ = std::move(alive);
    }

    // The geometry is GTK's, read on the GUI thread; the text is written where the caller says.
    std::string state_text() {
        capture();
        json doc = json::object();
        for (auto& [label, record] : records_) doc[label] = window_state_to_json(record);
        return doc.dump(2);
    }

    // The writes of the state, one at a time; a write older than one already made is skipped, so that a
    // write that a task makes late never takes the place of a newer one.
    struct Writes {
        std::mutex mu;
        std::uint64_t written = 0;
    };

    static void write_state(Writes& writes, std::uint64_t turn, const std::filesystem::path& path,
                            const std::string& text) {
        std::lock_guard lock(writes.mu);
        if (turn <= writes.written) return;
        writes.written = turn;
        Status dir = create_dir_all(path.parent_path());
        Status st = dir.ok() ? write_file_atomic(path, text) : dir;
        if (!st.ok()) std::fprintf(stderr, "cannot save the window state: %s\n", st.error().c_str());
    }

    // At the exit: written before the process ends, so on this thread.
    void save() {
        if (path_.empty()) return;
        write_state(*writes_, ++turns_, path_, state_text());
    }

    // After a move or resize: a task writes it, since the GUI thread never waits for a disk.
    void save_in_a_task() {
        if (path_.empty()) return;
        runtime::spawn([writes = writes_, turn = ++turns_, path = path_, text = state_text()] {
            write_state(*writes, turn, path, text);
        });
    }

    void schedule_save() {
        if (save_timer_) g_source_remove(save_timer_);
        save_timer_ = g_timeout_add(SAVE_DELAY_MS, &WindowStateComponent::on_save_timer, this);
    }

    static gboolean on_save_timer(gpointer data) {
        auto* self = static_cast<WindowStateComponent*>(data);
        self->save_timer_ = 0;
        self->save_in_a_task();
        return G_SOURCE_REMOVE;
    }

    std::uint32_t flags_;
    std::string file_name_;
    std::filesystem::path path_;
    // GUI thread only.
    std::map<std::string, WindowStateRecord> records_;
    std::vector<Window> tracked_;
    guint save_timer_ = 0;
    std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
    std::uint64_t turns_ = 0;  // GUI thread
};

}  // namespace

json window_state_to_json(const WindowStateRecord& r) {
    return json{{"width", r.width},
                {"height", r.height},
                {"x", r.x},
                {"y", r.y},
                {"maximized", r.maximized},
                {"visible", r.visible},
                {"decorated", r.decorated},
                {"fullscreen", r.fullscreen}};
}

std::map<std::string, WindowStateRecord> window_states_from_text(std::string_view text) {
    std::map<std::string, WindowStateRecord> records;
    if (text.find('\0') != std::string_view::npos) return records;
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return records;
    for (auto& [label, value] : doc.items())
        if (auto record = window_state_from_json(value)) records[label] = *record;
    return records;
}

std::optional<WindowStateRecord> window_state_from_json(const json& v) {
    if (!v.is_object()) return std::nullopt;
    WindowStateRecord r;
    auto integer = [&](const char* key, int& out, int min) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number_integer()) return false;
        // A number above the signed range is held unsigned; read as signed it would wrap to a negative
        // value that passes the check below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > 1000000) return false;
        auto n = it->get<long long>();
        if (n < min || n > 1000000) return false;
        out = static_cast<int>(n);
        return true;
    };
    auto flag = [&](const char* key, bool& out) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_boolean()) return false;
        out = it->get<bool>();
        return true;
    };
    if (!integer("width", r.width, 1) || !integer("height", r.height, 1) || !integer("x", r.x, -1000000) ||
        !integer("y", r.y, -1000000) || !flag("maximized", r.maximized) || !flag("visible", r.visible) ||
        !flag("decorated", r.decorated) || !flag("fullscreen", r.fullscreen))
        return std::nullopt;
    return r;
}

std::shared_ptr<Component> make_window_state(std::uint32_t flags, std::string file_name) {
    return std::make_shared<WindowStateComponent>(flags, std::move(file_name));
}

}  // namespace shell::components
