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

// From now on, on this X11 display: the errors of requests the server handled after it destroyed a window
// of the program that the program did not destroy itself, or a window of another program that the program
// watches (a tray manager), are dropped, until the program has read of that destruction and its main loop
// has gone idle again; as are the errors of requests made while a tray manager announces itself and until
// the main loop is idle. GUI thread; once per process is enough (later calls do nothing).
void drop_x11_errors_others_cause(GdkDisplay* display);

// While it lives, the errors of the requests made on the display are dropped: for toolkit calls that use a
// tray's windows without a trap of their own. GUI thread; needs drop_x11_errors_others_cause first.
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
