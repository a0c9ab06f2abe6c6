#include "tests/acl/wm_stand_in.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace vintrel::testing {
namespace {

int g_requests = 0;

GdkFilterReturn wm_filter(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != ClientMessage) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    if (e->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, "WM_CHANGE_STATE") ||
        e->xclient.data.l[0] != IconicState)
        return GDK_FILTER_CONTINUE;
    // The display is shared with other tests: only windows of this process are ours to iconify.
    if (!gdk_x11_window_lookup_for_display(display, e->xclient.window)) return GDK_FILTER_CONTINUE;
    ++g_requests;
    gdk_x11_display_error_trap_push(display);
    XUnmapWindow(gdk_x11_display_get_xdisplay(display), e->xclient.window);
    gdk_x11_display_error_trap_pop_ignored(display);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void start_wm_stand_in() {
    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root,
                          static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    // A filter for every window: the request names the window to iconify, not the root it is sent to.
    gdk_window_add_filter(nullptr, wm_filter, nullptr);
}

int iconify_requests() { return g_requests; }
void reset_iconify_requests() { g_requests = 0; }

}  // namespace vintrel::testing
