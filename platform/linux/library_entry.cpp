// Load and unload of the shared library: the process is counted in the
// shared state when its device opens at load, and uncounted at unload.
#include "platform/library_entry.h"

__attribute__((constructor)) static void libraryLoad() { processAttach(); }

__attribute__((destructor)) static void libraryUnload() { processDetach(); }
