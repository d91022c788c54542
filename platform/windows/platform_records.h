// The records of the Windows platform layer that the services' callers hold
// by value: the build puts this folder on the include path, so
// "platform_records.h" is this file in a Windows build. Handles are kept as
// integers of pointer width so that no caller needs <windows.h>.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The kernel driver's device file; -1 is INVALID_HANDLE_VALUE.
struct DeviceFile {
    intptr_t handle = -1;
};
using DeviceConnection = DeviceFile;

struct SharedBlock {
    void *base = nullptr;     // the library image's shared section
    size_t size = 0;
    intptr_t lockFile = -1;   // the library's own file, opened for its hold lock
    bool holding = false;     // this process holds the device hold
    std::string name;         // the file whose image section is shared
    bool created = false;     // this process stamped the section first
};

// An SRWLOCK: zero is its unlocked state.
struct PlatformLock {
    void *srw = nullptr;
};
