// The real program's start-up (vintrel::run, unchanged), watched from inside the process without
// touching the product: a signal emission hook on every web view prints "loaded" when the start page has
// finished loading.
#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "src/lib/run.hpp"

namespace {

gboolean on_load_changed(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (n < 2) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const char* uri = webkit_web_view_get_uri(view);
    if (g_value_get_enum(&values[1]) == WEBKIT_LOAD_FINISHED && uri &&
        std::strcmp(uri, "app://localhost/index.html") == 0) {
        std::puts("loaded");
        std::fflush(stdout);
    }
    return TRUE;
}

}  // namespace

int main() {
    // Runs at the loop's first turn, after the shell has initialised GTK and before any page can finish.
    g_idle_add(
        [](gpointer) -> gboolean {
            g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
            g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                                       on_load_changed, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    vintrel::run();
}
