#include "src/lib/run.hpp"

// Exit signals are heeded from the program's first moment: this runs once the libraries are loaded and
// before any of them sets itself up (GTK's and WebKit's set-up take a good part of the start).
[[gnu::used, gnu::section(".preinit_array")]] static void (*const heed_exit_signals)() =
    vintrel::end_at_once_on_exit_signals;

int main() { vintrel::run(); }
