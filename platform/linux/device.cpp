// The device service on Linux: each operation is one request of the socket
// protocol (platform/linux/device_socket.cpp) on the process's connection.
#include "platform/device.h"

// deviceDirectory() is the socket layer's own (device_socket.cpp).

std::string deviceEndpoint(int instance) {
    return deviceSocketPath(deviceDirectory(), instance);
}

bool deviceOpenInstance(DeviceConnection &device, int instance) {
    return socketConnect(device, deviceSocketPath(deviceDirectory(), instance));
}

void deviceClose(DeviceConnection &device) {
    socketClose(device);
}

bool deviceIsConnected(const DeviceConnection &device) {
    return device.fd >= 0;
}

bool deviceSend(DeviceConnection &device, uint8_t code, uint8_t length, const void *data) {
    return socketRequest(device, DEVICE_OP_SEND, code, length, data, length, nullptr, 0);
}

bool deviceReceive(DeviceConnection &device, uint8_t code, uint8_t length, void *buffer) {
    return socketRequest(device, DEVICE_OP_RECEIVE, code, length, nullptr, 0, buffer, length);
}

bool deviceWriteChunk(DeviceConnection &device, const void *data, uint32_t count) {
    return socketRequest(device, DEVICE_OP_WRITE, count, 0, data, count, nullptr, 0);
}

bool deviceReadChunk(DeviceConnection &device, void *buffer, uint32_t count) {
    return socketRequest(device, DEVICE_OP_READ, count, 0, nullptr, 0, buffer, count);
}
