// The device service: one connection per process to a scanner instance, the
// two control requests that carry a bridge request, and the plain transfer of
// one announced bulk chunk. Linux reaches the device over the socket of
// platform/linux/device_socket.h; Windows opens the kernel driver's device
// file (platform/windows/device_file.cpp). Every platform error ends here as
// a plain false: callers never see an errno or a Windows error code.
#pragma once
#include <cstdint>
#include <string>

#include "platform_records.h"  // DeviceConnection of the platform being built

constexpr int DEVICE_INSTANCE_COUNT = 127;  // instances 0..126

// Where this platform looks for device instances, used as the key of the
// shared block too: the device directory on Linux (DO418Z_DEVICE_DIR or
// /run/do418z), the device namespace "\\.\" on Windows.
std::string deviceDirectory();
// The name of instance `instance`'s endpoint, which also keys the shared
// block: every process that reaches one device meets in one block, whatever
// directory or link led it there (Linux: the socket's path; Windows: the
// device file's name).
std::string deviceEndpoint(int instance);

// Opens instance 0..126; false when it does not answer (the connection is
// then closed).
bool deviceOpenInstance(DeviceConnection &device, int instance);
// Closes the connection; a closed one is left alone.
void deviceClose(DeviceConnection &device);
bool deviceIsConnected(const DeviceConnection &device);

// The control request that sends `length` bytes with bridge request `code`.
bool deviceSend(DeviceConnection &device, uint8_t code, uint8_t length, const void *data);
// The control request that returns `length` bytes of bridge request `code`
// into buffer.
bool deviceReceive(DeviceConnection &device, uint8_t code, uint8_t length, void *buffer);
// The plain write or read of one announced chunk of exactly count bytes.
bool deviceWriteChunk(DeviceConnection &device, const void *data, uint32_t count);
bool deviceReadChunk(DeviceConnection &device, void *buffer, uint32_t count);
