#include "src/lib/run.hpp"

// The one symbol the program's module offers: the executable calls it once the module is loaded.
extern "C" [[gnu::visibility("default")]] void vintrel_main() { vintrel::run(); }
