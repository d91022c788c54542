// The library's entry routine: process attach counts the process and opens
// its device, process detach gives both back. A process in which no device
// instance opens does not get the library: the attach answers false, so
// LoadLibrary fails (the loader then sends the detach, which finds nothing
// to give back). A process that is ending
// (ExitProcess) has lost its other threads already, the scan reader among
// them, and the system closes its handles: only its count is given back, and
// whatever it held is taken over like a killed process's.
#include <windows.h>

#include "platform/library_entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (module == nullptr) return FALSE;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            if (!processAttach()) return FALSE;
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) processEnding();
            else processDetach();
            break;
        default:
            break;
    }
    return TRUE;
}
