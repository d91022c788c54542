// The server side of the device protocol: listens on <dir>/do418z<N>, frames
// requests, enforces the protocol rules (request codes, lengths, bulk
// announcements, the 61440-byte limit), serves every connection's requests
// one at a time in arrival order against one device, records the trace and
// injects request-level faults. What the device does with a valid request
// is the device's business (DeviceOps).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sim/trace.h"

namespace sim {

// A device behind the server. Each handler returns false to answer status 0.
// Handlers run on the server thread, one at a time.
struct DeviceOps {
    void *context;
    // op 1 with a one-byte request code 0x83..0x8B (not 0x82, which the
    // server handles itself).
    bool (*send)(void *context, uint32_t connection, uint8_t code, uint8_t value);
    // op 2 with a one-byte request code 0x83..0x8B.
    bool (*receive)(void *context, uint32_t connection, uint8_t code, uint8_t *value);
    // op 3 / op 4: an announced chunk streamed through the selected register.
    bool (*bulkWrite)(void *context, uint32_t connection, const uint8_t *data, uint32_t count);
    bool (*bulkRead)(void *context, uint32_t connection, uint8_t *data, uint32_t count);
    // a connection was accepted / closed (may be null).
    void (*connectionEvent)(void *context, uint32_t connection, bool opened);
};

struct ServerFaults {
    std::atomic<uint64_t> failRequest{0};  // 1-based request number answered status 0 (0: off)
    std::atomic<uint64_t> dropAtRequest{0};  // connection closed instead of answering request N
    // request N is read but never answered: its connection stays open and
    // silent until the client closes it or the server stops (0: off)
    std::atomic<uint64_t> stallAtRequest{0};
};

struct ProtocolServer {
    std::string socketPath;
    int listenFd = -1;
    // Also listen on TCP at this numeric loopback address, "127.0.0.1:PORT"
    // or "[::1]:PORT" (port 0: a free one), for clients that have no
    // Unix-domain sockets (Windows programs under Wine). Empty: no TCP. Set
    // before serverStart; tcpPort is the port bound.
    std::string tcpAddress;
    int tcpListenFd = -1;
    uint16_t tcpPort = 0;
    int wakeFd[2] = {-1, -1};   // pipe that stops the serving thread
    DeviceOps device{};
    Trace *trace = nullptr;     // may be null
    ServerFaults faults;
    std::atomic<uint64_t> requestCount{0};  // requests received so far, all connections
    std::thread thread;
    std::atomic<bool> running{false};
    // A request whose bytes do not all arrive within this time, or a reply
    // the client does not take within it, drops that connection (a stuck
    // client never holds up the others for longer than this). Set before
    // serverStart.
    uint32_t stuckClientTimeoutMs = 5000;
};

// Binds <directory>/do418z<instance> (replacing a stale socket file), and
// tcpAddress when set, and starts serving on a thread of its own. False with
// a message on failure.
bool serverStart(ProtocolServer &server, const std::string &directory, int instance,
                 DeviceOps device, Trace *trace, std::string *error);
// Stops the thread, closes every connection and removes the socket file.
void serverStop(ProtocolServer &server);

// Every injected fault passes through here just before it takes effect
// (fault is "failRequest", "dropAtRequest" or "stallAtRequest"): a named
// breakpoint target. It also notes the fault in the trace.
void serverFaultFired(ProtocolServer &server, const char *fault, uint64_t request,
                      uint32_t connection);

}  // namespace sim
