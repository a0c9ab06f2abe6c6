// The end of the program when its X display goes away. Never included outside shell/core.
#pragma once

namespace shell {

// On an X display: when the connection to the display breaks, on_lost runs (on the thread that found the
// break, normally the GUI thread) instead of GTK's immediate exit; it must end the process. When it
// returns, the process ends with status 1 as GTK would.
void watch_display_loss(void (*on_lost)());

}  // namespace shell
