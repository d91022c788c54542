// The records of the Linux platform layer that the services' callers hold
// by value: the build puts this folder on the include path, so
// "platform_records.h" is this file in a Linux build.
#pragma once
#include <cstddef>
#include <pthread.h>
#include <string>

#include "platform/linux/device_socket.h"

// The device connection is the socket itself.
using DeviceConnection = DeviceSocket;

struct SharedBlock {
    void *base = nullptr;     // the mapping, size bytes
    size_t size = 0;
    int memoryFd = -1;        // shared-memory object, held with a shared lock
    std::string name;         // its name
    bool created = false;     // this process found itself alone and made it afresh
};

// A process-local lock usable before constructors and after destructors run.
struct PlatformLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
