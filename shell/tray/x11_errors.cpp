#include "shell/tray/x11_errors.hpp"

#include <array>
#include <mutex>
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

// The errors of requests with serial numbers in [from, to) are dropped; `to` is 0 while still open.
struct Range {
    std::uint64_t id;
    unsigned long from;
    unsigned long to;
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

bool in_a_range(State& s, unsigned long serial) {
    std::lock_guard guard(s.lock);
    for (const Range& r : s.ranges)
        if (at_or_after(serial, r.from) && (r.to == 0 || !at_or_after(serial, r.to))) return true;
    return false;
}

// An error read together with the event of a destruction that came before it (the server handled the
// failed request after it destroyed the window), while the event waits in Xlib's queue for GDK.
bool after_a_queued_destruction(State& s, Display* xdisplay, unsigned long serial) {
    // GDK's window table is the GUI thread's.
    if (!g_main_context_is_owner(nullptr)) return false;
    for (const _XQEvent* q = xdisplay->head; q; q = q->next) {
        const XEvent& ev = q->event;
        if (ev.type == DestroyNotify && !at_or_after(ev.xany.serial, serial) &&
            destroyed_by_others(s, ev.xdestroywindow.window))
            return true;
    }
    return false;
}

Bool on_error(Display* xdisplay, XErrorEvent* error, xError* wire) {
    State& s = state();
    if (xdisplay == s.xdisplay &&
        (in_a_range(s, error->serial) || after_a_queued_destruction(s, xdisplay, error->serial)))
        return False;  // dropped: neither GDK's handler nor its traps see it
    WireToError next = s.chained[error->error_code];
    return next ? next(xdisplay, error, wire) : True;
}

std::uint64_t open_range(unsigned long from) {
    State& s = state();
    const unsigned long read = LastKnownRequestProcessed(s.xdisplay);
    std::lock_guard guard(s.lock);
    // A closed range whose last request the server has answered (errors come in order) has done its job.
    std::erase_if(s.ranges, [&](const Range& r) { return r.to != 0 && at_or_after(read, r.to - 1); });
    s.ranges.push_back({s.next_id, from, 0});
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
void drop_until_idle(unsigned long from) {
    State& s = state();
    open_range(from);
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
        drop_until_idle(ev->xany.serial + 1);
    } else if (ev->type == ClientMessage && ev->xclient.message_type == s.manager) {
        // A tray manager announces itself: GTK's status icon asks it to hear of its windows, with no trap,
        // and the tray may be gone by then.
        drop_until_idle(NextRequest(s.xdisplay));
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
    for (int code = 1; code < 256; ++code) s.chained[code] = XESetWireToError(s.xdisplay, code, on_error);
    gdk_window_add_filter(nullptr, on_event, nullptr);
}

X11ErrorsDropped::X11ErrorsDropped()
    : range_(state().xdisplay ? open_range(NextRequest(state().xdisplay)) : 0) {}

X11ErrorsDropped::~X11ErrorsDropped() {
    if (range_) close_range(range_);
}

}  // namespace shell::tray
