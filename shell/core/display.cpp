// Kept apart from the rest of the core: Xlib's header defines macros (Status, None, Bool) that clash
// with the shell's own names.
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

#include "shell/core/display.hpp"

namespace shell {
namespace {

void (*g_on_lost)() = nullptr;

// Xlib calls this when the connection to the X server breaks and ends the process if it returns. GTK's
// own handler ends the process at once; this one ends it through the program's exit, less what needs the
// display.
int on_io_error(Display* display) {
    std::fprintf(stderr, "lost the connection to the display %s; ending\n",
                 display ? DisplayString(display) : "");
    if (g_on_lost) g_on_lost();
    std::_Exit(1);
}

}  // namespace

void watch_display_loss(void (*on_lost)()) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    g_on_lost = on_lost;
    XSetIOErrorHandler(on_io_error);
}

}  // namespace shell
