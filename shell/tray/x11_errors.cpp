#include "shell/tray/x11_errors.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
// Xlib's own hook for errors (XESetWireToError, called for every error before the error handler) and its
// queue of events read but not yet taken by GDK. GDK's error handler cannot be replaced (GDK sets it back
// with every trap), and its traps can only drop the errors of requests made after they were pushed; this
// hook can drop by serial number in hindsight. It defines min and max as macros: after the C++ headers.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace shell::tray {
namespace {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// What a window that went explains: a request on it, or one that needed it as it was (BadWindow,
// BadDrawable, BadMatch on that window), and the freeing of a picture the toolkit drew into it with
// (RENDER's BadPicture: the server freed the picture with its window).
enum class Explained { No, OnWindow, OnPicture };

// The errors of requests with serial numbers in [from, to) that the windows that went explain are
// dropped; `to` is 0 while still open.
struct Range {
    std::uint64_t id;
    unsigned long from;
    unsigned long to;
    std::vector<Window> windows;  // the windows that went
    bool foreign = false;         // also any window of another program (a tray's)
    bool pictures = false;        // a window of the program's own went: also its pictures
};

struct State {
    // Xlib calls the hook from whichever thread reads the display; GDK's is the GUI thread, but the ranges
    // are kept under a lock of their own all the same. Taken alone, never while calling Xlib.
    std::mutex lock;
    std::vector<Range> ranges;
    std::uint64_t next_id = 1;
    bool idle_due = false;  // GUI thread
    GdkDisplay* display = nullptr;
    Display* xdisplay = nullptr;
    Atom manager = None;
    Atom tray_selection = None;  // _NET_SYSTEM_TRAY_S<screen>
    int render_errors = 0;       // RENDER's first error code; 0 without the extension
    // The parent of each of GDK's windows that another program took in (a tray's embedder), GUI thread:
    // it goes with the icon's window, and requests on it fail then too.
    std::map<Window, Window> parents;
    std::array<WireToError, 256> chained{};
};

// Never destroyed: Xlib may call the hook until the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

// Serial numbers wrap: compared by their distance.
bool at_or_after(unsigned long serial, unsigned long mark) { return static_cast<long>(serial - mark) >= 0; }

// A window destroyed by someone else: one GDK has and has not destroyed itself, or one it does not have
// (only another program's window the program asked to hear of, a tray manager, is reported to it).
bool destroyed_by_others(const State& s, Window xid) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(s.display, xid);
    return !window || !gdk_window_is_destroyed(window);
}

// A resource of another client: its id lies outside the range the server gave this connection.
bool foreign(Display* xdisplay, XID id) {
    return id != None && (id & ~xdisplay->resource_mask) != xdisplay->resource_base;
}

Explained explained(const State& s, const XErrorEvent& error) {
    if (error.error_code == BadWindow || error.error_code == BadDrawable || error.error_code == BadMatch)
        return Explained::OnWindow;
    if (s.render_errors != 0 && error.error_code == s.render_errors + 1)  // BadPicture
        return Explained::OnPicture;
    return Explained::No;
}

bool in_a_range(State& s, Display* xdisplay, const XErrorEvent& error, Explained why) {
    std::lock_guard guard(s.lock);
    for (const Range& r : s.ranges) {
        if (!at_or_after(error.serial, r.from) || (r.to != 0 && at_or_after(error.serial, r.to))) continue;
        if (why == Explained::OnPicture) {
            if (r.pictures && !foreign(xdisplay, error.resourceid)) return true;
            continue;
        }
        if (std::find(r.windows.begin(), r.windows.end(), error.resourceid) != r.windows.end()) return true;
        if (r.foreign && foreign(xdisplay, error.resourceid)) return true;
    }
    return false;
}

// The window that went and its parent, when another program took it in: the windows a destruction by
// others explains errors on. GUI thread.
std::vector<Window> gone_with(const State& s, Window xid) {
    std::vector<Window> windows{xid};
    if (auto parent = s.parents.find(xid); parent != s.parents.end()) windows.push_back(parent->second);
    return windows;
}

// An error read together with the event of a destruction that came before it (the server handled the
// failed request after it destroyed the window), while the event waits in Xlib's queue for GDK.
bool after_a_queued_destruction(State& s, Display* xdisplay, const XErrorEvent& error, Explained why) {
    // GDK's window table is the GUI thread's.
    if (!g_main_context_is_owner(nullptr)) return false;
    for (const _XQEvent* q = xdisplay->head; q; q = q->next) {
        const XEvent& ev = q->event;
        if (ev.type != DestroyNotify || at_or_after(ev.xany.serial, error.serial) ||
            !destroyed_by_others(s, ev.xdestroywindow.window))
            continue;
        if (why == Explained::OnPicture) {
            if (!foreign(xdisplay, ev.xdestroywindow.window) && !foreign(xdisplay, error.resourceid))
                return true;
            continue;
        }
        const auto windows = gone_with(s, ev.xdestroywindow.window);
        if (std::find(windows.begin(), windows.end(), error.resourceid) != windows.end()) return true;
    }
    return false;
}

Bool on_error(Display* xdisplay, XErrorEvent* error, xError* wire) {
    State& s = state();
    const Explained why = xdisplay == s.xdisplay ? explained(s, *error) : Explained::No;
    if (why != Explained::No &&
        (in_a_range(s, xdisplay, *error, why) || after_a_queued_destruction(s, xdisplay, *error, why)))
        return False;  // dropped: neither GDK's handler nor its traps see it
    WireToError next = s.chained[error->error_code];
    return next ? next(xdisplay, error, wire) : True;
}

std::uint64_t open_range(unsigned long from, std::vector<Window> windows, bool foreign, bool pictures) {
    State& s = state();
    const unsigned long read = LastKnownRequestProcessed(s.xdisplay);
    std::lock_guard guard(s.lock);
    // A closed range whose last request the server has answered (errors come in order) has done its job.
    std::erase_if(s.ranges, [&](const Range& r) { return r.to != 0 && at_or_after(read, r.to - 1); });
    s.ranges.push_back({s.next_id, from, 0, std::move(windows), foreign, pictures});
    return s.next_id++;
}

// Closes one range, or with 0 every open one, after the last request made so far.
void close_range(std::uint64_t id) {
    State& s = state();
    const unsigned long next = NextRequest(s.xdisplay);
    std::lock_guard guard(s.lock);
    for (Range& r : s.ranges)
        if (r.to == 0 && (id == 0 || r.id == id)) r.to = next;
}

gboolean close_at_idle(gpointer) {
    state().idle_due = false;
    close_range(0);
    return G_SOURCE_REMOVE;
}

// Until the main loop is idle again: the handling of the event that opened it (GTK's own, which runs after
// this filter) and what it sets off.
void drop_until_idle(unsigned long from, std::vector<Window> windows, bool pictures) {
    State& s = state();
    open_range(from, std::move(windows), false, pictures);
    if (s.idle_due) return;
    s.idle_due = true;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, close_at_idle, nullptr, nullptr);
}

// Sees every event before GDK and GTK handle it (filters for all windows run before those of one window).
GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    const XEvent* ev = static_cast<const XEvent*>(xevent);
    State& s = state();
    if (ev->type == DestroyNotify && destroyed_by_others(s, ev->xdestroywindow.window)) {
        // The event's serial number is that of the last request handled before the destruction.
        drop_until_idle(ev->xany.serial + 1, gone_with(s, ev->xdestroywindow.window),
                        !foreign(s.xdisplay, ev->xdestroywindow.window));
        s.parents.erase(ev->xdestroywindow.window);
    } else if (ev->type == DestroyNotify) {
        s.parents.erase(ev->xdestroywindow.window);
    } else if (ev->type == ReparentNotify &&
               gdk_x11_window_lookup_for_display(s.display, ev->xreparent.window)) {
        s.parents[ev->xreparent.window] = ev->xreparent.parent;
    } else if (ev->type == ClientMessage && ev->xclient.message_type == s.manager &&
               static_cast<Atom>(ev->xclient.data.l[1]) == s.tray_selection) {
        // A tray manager announces itself: GTK's status icon asks it to hear of its windows, with no trap,
        // and the tray may be gone by then.
        drop_until_idle(NextRequest(s.xdisplay), {static_cast<Window>(ev->xclient.data.l[2])}, false);
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void drop_x11_errors_others_cause(GdkDisplay* display) {
    State& s = state();
    if (s.display || !display || !GDK_IS_X11_DISPLAY(display)) return;
    s.display = display;
    s.xdisplay = GDK_DISPLAY_XDISPLAY(display);
    s.manager = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
    const std::string selection =
        "_NET_SYSTEM_TRAY_S" +
        std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    s.tray_selection = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
    int opcode = 0, first_event = 0, first_error = 0;
    if (XQueryExtension(s.xdisplay, "RENDER", &opcode, &first_event, &first_error))
        s.render_errors = first_error;
    for (int code = 1; code < 256; ++code) s.chained[code] = XESetWireToError(s.xdisplay, code, on_error);
    gdk_window_add_filter(nullptr, on_event, nullptr);
}

// The tray's windows are those of another program, and the program learns of their end only later.
X11ErrorsDropped::X11ErrorsDropped()
    : range_(state().xdisplay ? open_range(NextRequest(state().xdisplay), {}, true, false) : 0) {}

X11ErrorsDropped::~X11ErrorsDropped() {
    if (range_) close_range(range_);
}

}  // namespace shell::tray
