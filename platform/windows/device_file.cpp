// The device service on Windows: the kernel driver's device file
// "\\.\DO418Z<i>", its two control codes carrying a 16-byte BridgeRequest, and
// one plain file read or write per announced bulk chunk. Success is the
// system call's own boolean; the system's error code is never consulted and
// the counts of bytes moved go to a scratch variable that nobody reads.
#include "platform/device.h"

#include <windows.h>

namespace {

constexpr DWORD CONTROL_RECEIVE = 0x8000200C;  // device type 0x8000, function 0x803, buffered, any access
constexpr DWORD CONTROL_SEND = 0x80002010;     // function 0x804

#pragma pack(push, 1)
// The input record of every control request, in the caller's address space:
// the driver takes the data from (or returns it to) dataAddress.
struct BridgeRequest {
    uint32_t code;         // the bridge request code, upper 24 bits 0
    uint32_t length;       // 0..255
    uint32_t dataAddress;  // 32-bit address of the caller's bytes
    uint32_t reserved;     // 0
};
#pragma pack(pop)
static_assert(sizeof(BridgeRequest) == 16, "BridgeRequest is 16 bytes");
static_assert(sizeof(void *) == 4, "the driver's records carry 32-bit addresses");

HANDLE handleOf(const DeviceConnection &device) {
    return reinterpret_cast<HANDLE>(device.handle);
}

bool control(DeviceConnection &device, DWORD controlCode, uint8_t code, uint8_t length, const void *data,
             void *output, DWORD outputLength) {
    BridgeRequest request{code, length, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)), 0};
    DWORD returned = 0;
    return DeviceIoControl(handleOf(device), controlCode, &request, sizeof request, output, outputLength, &returned,
                           nullptr) != FALSE;
}

}  // namespace

std::string deviceDirectory() {
    return "\\\\.\\";
}

std::string deviceEndpoint(int instance) {
    char name[32];
    wsprintfA(name, "\\\\.\\DO418Z%d", instance);
    return name;
}

bool deviceOpenInstance(DeviceConnection &device, int instance) {
    deviceClose(device);
    const std::string name = deviceEndpoint(instance);
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    device.handle = reinterpret_cast<intptr_t>(handle);
    return handle != INVALID_HANDLE_VALUE;
}

void deviceClose(DeviceConnection &device) {
    if (!deviceIsConnected(device)) return;
    CloseHandle(handleOf(device));
    device.handle = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
}

bool deviceIsConnected(const DeviceConnection &device) {
    return handleOf(device) != INVALID_HANDLE_VALUE;
}

bool deviceSend(DeviceConnection &device, uint8_t code, uint8_t length, const void *data) {
    return control(device, CONTROL_SEND, code, length, data, nullptr, 0);
}

bool deviceReceive(DeviceConnection &device, uint8_t code, uint8_t length, void *buffer) {
    // The same buffer is the request's output buffer.
    return control(device, CONTROL_RECEIVE, code, length, buffer, buffer, length);
}

bool deviceWriteChunk(DeviceConnection &device, const void *data, uint32_t count) {
    DWORD moved = 0;
    return WriteFile(handleOf(device), data, count, &moved, nullptr) != FALSE;
}

bool deviceReadChunk(DeviceConnection &device, void *buffer, uint32_t count) {
    DWORD moved = 0;
    return ReadFile(handleOf(device), buffer, count, &moved, nullptr) != FALSE;
}
