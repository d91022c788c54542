// The process attach and detach hooks: what the platform's library entry
// calls when the library is loaded into a process and unloaded from it
// (Linux: the shared object's constructor and destructor,
// platform/linux/library_entry.cpp; Windows: DllMain,
// platform/windows/library_entry.cpp). The layers above define them
// (api/process_state.cpp); tests that link the driver's code directly call
// them themselves.
#pragma once

// True when the process is counted (its device opened). On Linux the
// library loads either way and a process without a device gets 155 from the
// calls that need one; on Windows the library refuses to load into it.
bool processAttach();
void processDetach();
// The process is ending with the library still loaded: its other threads
// are gone and the system closes its handles, so only its count is given
// back. What it still held stays raised and is taken over by the next call
// of another process, as after a kill.
void processEnding();
