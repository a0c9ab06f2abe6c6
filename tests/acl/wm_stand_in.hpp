// A window manager stand-in for tests under a bare X server: it answers the ICCCM request to iconify a
// window (the WM_CHANGE_STATE client message that GTK sends to the root window) by unmapping that window,
// as a window manager would. Kept apart from the tests because Xlib's macros clash with GoogleTest.
#pragma once

namespace vintrel::testing {

// Starts watching the default display's root window. Call on the GTK thread after GTK is initialised.
void start_wm_stand_in();
// How many iconify requests arrived since the last reset.
int iconify_requests();
void reset_iconify_requests();

}  // namespace vintrel::testing
