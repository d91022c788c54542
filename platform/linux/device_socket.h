// The connection to a device endpoint: a Unix-domain stream socket in the
// device directory that speaks the request protocol (header {op, a, b},
// payload, one status byte, reply bytes). This is the only place that turns
// socket errors into the library's yes/no answers.
#pragma once
#include <cstdint>
#include <string>

enum DeviceOp : uint32_t {
    DEVICE_OP_SEND = 1,     // control request that sends bytes
    DEVICE_OP_RECEIVE = 2,  // control request that returns bytes
    DEVICE_OP_WRITE = 3,    // plain write of an announced bulk chunk
    DEVICE_OP_READ = 4,     // plain read of an announced bulk chunk
};

// A reply that does not come within this many milliseconds fails the
// request and leaves the connection unusable.
constexpr uint32_t DEVICE_REPLY_TIMEOUT_MS = 30000;

struct DeviceSocket {
    int fd = -1;                                   // -1: closed or broken
    uint32_t replyTimeoutMs = DEVICE_REPLY_TIMEOUT_MS;
};

// DO418Z_DEVICE_DIR when set and not empty, else /run/do418z.
std::string deviceDirectory();

// "<dir>/do418z<instance>".
std::string deviceSocketPath(const std::string &directory, int instance);

// Connects to the socket at path. False when nothing listens there, or when
// the listener takes no new connection within replyTimeoutMs.
bool socketConnect(DeviceSocket &socket, const std::string &path);

// Closes the connection; a closed one is left alone.
void socketClose(DeviceSocket &socket);

// Sends one request {op, a, b} with its payload and waits for the reply:
// true when the status byte is 1 and all replyLength reply bytes arrived.
// A broken or silent connection, or one that delivered bytes no request
// asked for, fails this request and every later one.
// Never blocks longer than replyTimeoutMs for the reply, and never raises
// SIGPIPE.
bool socketRequest(DeviceSocket &socket, uint32_t op, uint32_t a, uint32_t b,
                   const void *payload, uint32_t payloadLength,
                   void *reply, uint32_t replyLength);
