// X errors that a tray causes, not the program: a tray destroys the window it embedded the icon in, and
// the icon's window with it, or goes itself, at any moment, also while the program is still making
// requests on those windows. GDK ends the program on any X error it was not told to expect, and its error
// traps only cover requests made from the moment a trap is pushed; the requests that fail here were made
// before the program could know (between the tray's destruction and the moment the program reads of it),
// or inside GTK's own tray code, which makes some of them without a trap. The errors of such requests are
// dropped here; every other X error reaches GDK as before.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>

namespace shell::tray {

// From now on, on this X11 display, only the errors that a window that went explains (BadWindow,
// BadDrawable, BadMatch) and only on the windows that went, are dropped: on a window of the program that
// the program did not destroy itself (and on the window of another program it was in, a tray's embedder;
// and RENDER's BadPicture on the program's pictures, which the server freed with that window), or on a
// window of another program that the program watches (a tray manager), of requests the server handled
// after the destruction, until the program has read of it and its main loop has gone idle again; and on
// the manager's window, of requests made while a system tray manager announces itself and until the main
// loop is idle. Every other error reaches GDK, and its traps, as before. GUI thread; once per process is
// enough (later calls do nothing).
void drop_x11_errors_others_cause(GdkDisplay* display);

// While it lives, the errors that a window that went explains on windows of other programs (a tray's)
// are dropped: for toolkit calls that use a tray's windows without a trap of their own. GUI thread; needs
// drop_x11_errors_others_cause first.
class X11ErrorsDropped {
public:
    X11ErrorsDropped();
    ~X11ErrorsDropped();
    X11ErrorsDropped(const X11ErrorsDropped&) = delete;
    X11ErrorsDropped& operator=(const X11ErrorsDropped&) = delete;

private:
    std::uint64_t range_;
};

}  // namespace shell::tray
