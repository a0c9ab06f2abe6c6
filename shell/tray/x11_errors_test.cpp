// The X error hook drops only what a window that went explains, on that window: in the same moment, any
// other error still reaches GDK's traps.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/tray/x11_errors.hpp"

#include <gdk/gdkx.h>

namespace {

struct Case {
    const char* what;
    std::function<void(Display*)> request;
    int reaches_trap;  // the error code the trap sees; 0: dropped
};

// Each request under a trap of its own: the error code the trap saw.
std::vector<std::string> outcomes(GdkDisplay* display, const std::vector<Case>& cases) {
    std::vector<std::string> out;
    for (const Case& c : cases) {
        gdk_x11_display_error_trap_push(display);
        c.request(GDK_DISPLAY_XDISPLAY(display));
        const int code = gdk_x11_display_error_trap_pop(display);
        out.push_back(std::string(c.what) + ": " + std::to_string(code));
    }
    return out;
}

std::vector<std::string> expected(const std::vector<Case>& cases) {
    std::vector<std::string> out;
    for (const Case& c : cases) out.push_back(std::string(c.what) + ": " + std::to_string(c.reaches_trap));
    return out;
}

struct Fixture {
    GdkDisplay* display = nullptr;
    Display* xdisplay = nullptr;
    Display* other = nullptr;  // another program: a tray
    Window theirs = None;      // a window of theirs the program watches, which they destroy
    Window mine_gone = None;   // a window the program made and destroyed itself
};

// A range opened by the end of another program's window, and one opened around toolkit calls on a tray's
// windows: in each, BadWindow on the window that went is dropped, while BadWindow on a window the program
// destroyed itself, and an error of another kind (BadAtom), reach the trap.
TEST(X11Errors, OnlyTheErrorsAWindowThatWentExplainsAreDropped) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    Fixture f;
    f.display = gdk_display_get_default();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(f.display));
    f.xdisplay = GDK_DISPLAY_XDISPLAY(f.display);
    shell::tray::drop_x11_errors_others_cause(f.display);
    f.other = XOpenDisplay(DisplayString(f.xdisplay));
    ASSERT_NE(f.other, nullptr);
    const Window root = DefaultRootWindow(f.xdisplay);
    f.theirs = XCreateSimpleWindow(f.other, root, 0, 0, 10, 10, 0, 0, 0);
    XSync(f.other, False);
    XSelectInput(f.xdisplay, f.theirs, StructureNotifyMask);
    f.mine_gone = XCreateSimpleWindow(f.xdisplay, root, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(f.xdisplay, f.mine_gone);
    XSync(f.xdisplay, False);

    const std::vector<Case> cases = {
        {"a request on the window that went", [&](Display* x) { XMapWindow(x, f.theirs); }, 0},
        {"a request on a window the program destroyed", [&](Display* x) { XMapWindow(x, f.mine_gone); },
         BadWindow},
        {"a bad atom", [](Display* x) { XFree(XGetAtomName(x, 0x7fffff)); }, BadAtom},
    };

    // The program reads of the window's end: the requests made while it handles that event.
    std::vector<std::string> seen_at_the_end;
    struct Watch {
        Fixture* f;
        const std::vector<Case>* cases;
        std::vector<std::string>* seen;
    } watch{&f, &cases, &seen_at_the_end};
    const GdkFilterFunc filter = [](GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        const XEvent* ev = static_cast<const XEvent*>(xevent);
        if (ev->type == DestroyNotify && ev->xdestroywindow.window == w->f->theirs && w->seen->empty())
            *w->seen = outcomes(w->f->display, *w->cases);
        return GDK_FILTER_CONTINUE;
    };
    gdk_window_add_filter(nullptr, filter, &watch);
    XDestroyWindow(f.other, f.theirs);
    XSync(f.other, False);
    const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (seen_at_the_end.empty() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    gdk_window_remove_filter(nullptr, filter, &watch);
    EXPECT_EQ(seen_at_the_end, expected(cases));

    // Around toolkit calls on a tray's windows.
    {
        shell::tray::X11ErrorsDropped dropped;
        EXPECT_EQ(outcomes(f.display, cases), expected(cases));
    }
    XCloseDisplay(f.other);
}

}  // namespace
