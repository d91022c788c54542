// The device protocol server: one thread polls the listening socket, a
// wake-up pipe and every connection, gathers each connection's request bytes
// without ever waiting on one client, and serves complete requests one at a
// time against the device, applying the protocol rules and injected faults.
//
// Choices where the protocol leaves room:
// - A request is counted (requestCount) once all its bytes are in; a header
//   announcing a payload larger than any valid request counts as well.
// - A payload too large to be sane (op 1 with length > 255, op 3 with a
//   count > 61440) is answered status 0 and its connection closed without
//   reading the payload: the client may or may not send those bytes, so the
//   framing of that connection can no longer be trusted. Op 2 and op 4 carry
//   no payload, so their oversized requests just get status 0.
// - An announcement (request 0x82) stays pending across other control
//   requests of its connection until the next op 3 or op 4 uses it up, valid
//   or not; a later 0x82 replaces it, and a refused 0x82 cancels it.
// - BulkSetup: direction must be 0 or 1 and the count at most 61440; the mode
//   and the reserved bytes are carried but not checked (the bridge passes
//   them through, and the library always sends mode 0x80). A count of 0 is
//   allowed and announces an empty transfer.
// - Field b of op 3 and op 4 is ignored.
// - Op 2 is valid for the one-byte codes 0x83..0x8B with length 1 only;
//   0x82 cannot be received.
// - A fault on request N takes precedence over the protocol rules.
#include "sim/protocol_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t HEADER_BYTES = 12;
constexpr uint32_t MAX_CHUNK_BYTES = 61440;
constexpr uint32_t MAX_CONTROL_LENGTH = 255;
constexpr uint32_t TRACE_BYTES_KEPT = 64;
constexpr uint32_t INITIAL_INPUT_BYTES = 4096;
constexpr uint8_t CODE_BULK_SETUP = 0x82;
constexpr uint8_t CODE_FIRST_ONE_BYTE = 0x83;
constexpr uint8_t CODE_LAST = 0x8B;
constexpr uint32_t BULK_SETUP_BYTES = 8;

enum : uint32_t { OP_SEND = 1, OP_RECEIVE = 2, OP_WRITE = 3, OP_READ = 4 };

struct Connection {
    int fd = -1;
    uint32_t id = 0;
    std::vector<uint8_t> input;  // bytes received and not yet served
    size_t have = 0;
    uint64_t startedMs = 0;      // when the first byte of the pending request came
    bool stalled = false;        // a stall fault fired: never answer again
    bool announced = false;
    uint8_t announcedDirection = 0;
    uint32_t announcedCount = 0;
};

// What the serving thread owns; nobody else touches it.
struct Serving {
    ProtocolServer *server = nullptr;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> polled;
    std::vector<uint8_t> reply;  // status byte + the largest reply, reused
    uint32_t nextId = 1;
};

uint64_t nowMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t readLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void record(ProtocolServer &server, TraceEvent event) {
    if (server.trace) traceAdd(*server.trace, std::move(event));
}

void closeConnection(Serving &serving, Connection &connection) {
    if (connection.fd < 0) return;
    ::close(connection.fd);
    connection.fd = -1;
    const DeviceOps &device = serving.server->device;
    if (device.connectionEvent) device.connectionEvent(device.context, connection.id, false);
}

// Sends all of data within timeoutMs; false when the client is gone or does
// not take its reply.
bool sendAll(int fd, const uint8_t *data, size_t length, uint32_t timeoutMs) {
    uint64_t deadline = nowMs() + timeoutMs;
    while (length > 0) {
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= size_t(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t now = nowMs();
            if (now >= deadline) return false;
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, int(deadline - now)) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

enum class Fault { None, Fail, Drop, Stall };

Fault faultFor(ProtocolServer &server, uint64_t number, uint32_t connection) {
    if (number == server.faults.dropAtRequest.load()) {
        serverFaultFired(server, "dropAtRequest", number, connection);
        return Fault::Drop;
    }
    if (number == server.faults.stallAtRequest.load()) {
        serverFaultFired(server, "stallAtRequest", number, connection);
        return Fault::Stall;
    }
    if (number == server.faults.failRequest.load()) {
        serverFaultFired(server, "failRequest", number, connection);
        return Fault::Fail;
    }
    return Fault::None;
}

// Bytes that follow the header of a request.
uint32_t payloadOf(uint32_t op, uint32_t a, uint32_t b) { return op == OP_SEND ? b : op == OP_WRITE ? a : 0; }

bool isOneByteCode(uint32_t code) { return code >= CODE_FIRST_ONE_BYTE && code <= CODE_LAST; }

// Applies the protocol rules to a complete, sane request and passes a valid
// one to the device. Returns the status; *replyLength is the number of reply
// bytes placed after the status byte when the status is 1.
uint8_t applyRules(Serving &serving, Connection &connection, uint32_t op, uint32_t a, uint32_t b,
                   const uint8_t *payload, uint32_t *replyLength) {
    const DeviceOps &device = serving.server->device;
    uint8_t *reply = serving.reply.data() + 1;
    *replyLength = 0;
    switch (op) {
    case OP_SEND:
        if (a == CODE_BULK_SETUP) {
            connection.announced = false;
            if (b != BULK_SETUP_BYTES) return 0;
            uint8_t direction = payload[0];
            uint32_t count = readLe32(payload + 4);
            if (direction > 1 || count > MAX_CHUNK_BYTES) return 0;
            connection.announced = true;
            connection.announcedDirection = direction;
            connection.announcedCount = count;
            return 1;
        }
        if (!isOneByteCode(a) || b != 1 || !device.send) return 0;
        return device.send(device.context, connection.id, uint8_t(a), payload[0]) ? 1 : 0;
    case OP_RECEIVE:
        if (!isOneByteCode(a) || b != 1 || !device.receive) return 0;
        if (!device.receive(device.context, connection.id, uint8_t(a), reply)) return 0;
        *replyLength = 1;
        return 1;
    case OP_WRITE:
    case OP_READ: {
        uint8_t direction = op == OP_WRITE ? 1 : 0;
        bool covered = connection.announced && connection.announcedDirection == direction &&
                       connection.announcedCount == a && a <= MAX_CHUNK_BYTES;
        connection.announced = false;
        if (!covered) return 0;
        if (op == OP_WRITE)
            return device.bulkWrite && device.bulkWrite(device.context, connection.id, payload, a) ? 1 : 0;
        if (!device.bulkRead || !device.bulkRead(device.context, connection.id, reply, a)) return 0;
        *replyLength = a;
        return 1;
    }
    }
    return 0;
}

// Serves one request whose header (and payload, unless saneSize is false)
// has arrived. The connection may be closed or stalled afterwards.
void serveRequest(Serving &serving, Connection &connection, uint32_t op, uint32_t a, uint32_t b,
                  const uint8_t *payload, uint32_t payloadLength, bool saneSize) {
    ProtocolServer &server = *serving.server;
    uint64_t number = ++server.requestCount;

    TraceEvent event{};
    event.kind = TraceKind::Request;
    event.connection = connection.id;
    event.op = op;
    event.code = a;
    event.length = op == OP_WRITE || op == OP_READ ? a : b;
    if (saneSize && payloadLength > 0)
        event.bytes.assign(payload, payload + std::min(payloadLength, TRACE_BYTES_KEPT));

    if (op < OP_SEND || op > OP_READ) {
        event.text = "unknown op: connection closed";
        record(server, std::move(event));
        closeConnection(serving, connection);
        return;
    }

    Fault fault = faultFor(server, number, connection.id);
    if (fault == Fault::Drop) {
        event.text = "dropped by fault";
        record(server, std::move(event));
        closeConnection(serving, connection);
        return;
    }
    if (fault == Fault::Stall) {
        event.text = "stalled by fault: never answered";
        record(server, std::move(event));
        connection.stalled = true;
        connection.have = 0;
        return;
    }

    uint8_t status = 0;
    uint32_t replyLength = 0;
    if (!saneSize) {
        event.text = "payload too large: connection closed";
    } else if (fault == Fault::Fail) {
        event.text = "failed by fault";
        if (op == OP_WRITE || op == OP_READ || (op == OP_SEND && a == CODE_BULK_SETUP))
            connection.announced = false;
    } else {
        status = applyRules(serving, connection, op, a, b, payload, &replyLength);
    }
    event.status = status;
    // Recorded before the reply goes out, so a client that has its answer
    // finds the request in the trace.
    record(server, std::move(event));

    serving.reply[0] = status;
    size_t replyBytes = 1 + (status ? replyLength : 0);
    if (!sendAll(connection.fd, serving.reply.data(), replyBytes, server.stuckClientTimeoutMs) || !saneSize)
        closeConnection(serving, connection);
}

// Serves every complete request in the connection's input.
void serveInput(Serving &serving, Connection &connection) {
    size_t offset = 0;
    while (connection.fd >= 0 && !connection.stalled && connection.have - offset >= HEADER_BYTES) {
        const uint8_t *header = connection.input.data() + offset;
        uint32_t op = readLe32(header), a = readLe32(header + 4), b = readLe32(header + 8);
        uint32_t payloadLength = payloadOf(op, a, b);
        uint32_t limit = op == OP_SEND ? MAX_CONTROL_LENGTH : MAX_CHUNK_BYTES;
        if (payloadLength > limit) {
            serveRequest(serving, connection, op, a, b, nullptr, 0, false);
            return;
        }
        size_t needed = HEADER_BYTES + payloadLength;
        if (connection.have - offset < needed) break;
        serveRequest(serving, connection, op, a, b, header + HEADER_BYTES, payloadLength, true);
        offset += needed;
    }
    if (connection.fd < 0 || connection.stalled) return;
    if (offset > 0) {
        connection.have -= offset;
        if (connection.have > 0) {
            std::memmove(connection.input.data(), connection.input.data() + offset, connection.have);
            connection.startedMs = nowMs();
        }
    }
    // Room for the whole pending request (and at least one more byte, so
    // that a zero-length receive always means the client has gone).
    size_t needed = connection.have + 1;
    if (connection.have >= HEADER_BYTES) {
        const uint8_t *header = connection.input.data();
        needed = HEADER_BYTES + payloadOf(readLe32(header), readLe32(header + 4), readLe32(header + 8));
    }
    if (connection.input.size() < needed) connection.input.resize(needed);
}

void receiveFrom(Serving &serving, Connection &connection) {
    uint8_t discard[4096];
    uint8_t *into = connection.stalled ? discard : connection.input.data() + connection.have;
    size_t room = connection.stalled ? sizeof discard : connection.input.size() - connection.have;
    ssize_t got = ::recv(connection.fd, into, room, 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        // Gone, between requests or in the middle of one.
        closeConnection(serving, connection);
        return;
    }
    if (connection.stalled) return;
    if (connection.have == 0) connection.startedMs = nowMs();
    connection.have += size_t(got);
    serveInput(serving, connection);
}

void acceptAll(Serving &serving, int listenFd) {
    ProtocolServer &server = *serving.server;
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN, or a client that went away before we took it
        }
        if (listenFd == server.tcpListenFd) {
            // Every request waits for its reply: nothing is gained by holding
            // small replies back.
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->id = serving.nextId++;
        connection->input.resize(INITIAL_INPUT_BYTES);
        if (server.device.connectionEvent)
            server.device.connectionEvent(server.device.context, connection->id, true);
        serving.connections.push_back(std::move(connection));
    }
}

// Drops connections whose started request has not completed in time.
void dropStuck(Serving &serving, uint64_t now) {
    ProtocolServer &server = *serving.server;
    for (auto &connection : serving.connections) {
        if (connection->fd < 0 || connection->stalled || connection->have == 0) continue;
        if (now - connection->startedMs < server.stuckClientTimeoutMs) continue;
        TraceEvent note{};
        note.kind = TraceKind::Note;
        note.connection = connection->id;
        note.text = "connection " + std::to_string(connection->id) + ": request incomplete after " +
                    std::to_string(server.stuckClientTimeoutMs) + " ms, dropped";
        record(server, std::move(note));
        closeConnection(serving, *connection);
    }
}

int pollTimeout(const Serving &serving, uint64_t now) {
    int timeout = -1;
    for (const auto &connection : serving.connections) {
        if (connection->fd < 0 || connection->stalled || connection->have == 0) continue;
        uint64_t deadline = connection->startedMs + serving.server->stuckClientTimeoutMs;
        int left = deadline > now ? int(deadline - now) : 0;
        if (timeout < 0 || left < timeout) timeout = left;
    }
    return timeout;
}

void serveLoop(ProtocolServer *server) {
    Serving serving;
    serving.server = server;
    serving.reply.resize(1 + MAX_CHUNK_BYTES);
    while (server->running.load()) {
        serving.polled.clear();
        serving.polled.push_back({server->wakeFd[0], POLLIN, 0});
        serving.polled.push_back({server->listenFd, POLLIN, 0});
        if (server->tcpListenFd >= 0) serving.polled.push_back({server->tcpListenFd, POLLIN, 0});
        const size_t firstConnection = serving.polled.size();
        for (auto &connection : serving.connections) serving.polled.push_back({connection->fd, POLLIN, 0});
        int ready = ::poll(serving.polled.data(), serving.polled.size(), pollTimeout(serving, nowMs()));
        if (ready < 0 && errno != EINTR) break;
        if (serving.polled[0].revents) break;
        // Connections accepted in this round are polled from the next one.
        size_t polledConnections = serving.polled.size() - firstConnection;
        for (size_t i = 0; i < polledConnections; ++i) {
            Connection &connection = *serving.connections[i];
            if (connection.fd >= 0 && (serving.polled[i + firstConnection].revents & (POLLIN | POLLHUP | POLLERR)))
                receiveFrom(serving, connection);
        }
        for (size_t i = 1; i < firstConnection; ++i)
            if (serving.polled[i].revents & POLLIN) acceptAll(serving, serving.polled[i].fd);
        dropStuck(serving, nowMs());
        std::erase_if(serving.connections, [](const auto &connection) { return connection->fd < 0; });
    }
    for (auto &connection : serving.connections) closeConnection(serving, *connection);
}

bool fail(std::string *error, const std::string &message) {
    if (error) *error = message;
    return false;
}

void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Binds and listens on "127.0.0.1:PORT" or "[::1]:PORT": numeric loopback
// addresses only, so that no name is looked up and nothing off the machine
// can connect.
bool listenTcp(ProtocolServer &server, std::string *error) {
    const std::string &text = server.tcpAddress;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail(error, "TCP address without a port: " + text);
    std::string host = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);
    char *end = nullptr;
    unsigned long port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port > 65535) return fail(error, "bad TCP port: " + text);
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    int family = AF_INET;
    if (host == "127.0.0.1") {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addressLength = sizeof *v4;
    } else if (host == "[::1]") {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        v6->sin6_addr = in6addr_loopback;
        addressLength = sizeof *v6;
        family = AF_INET6;
    } else {
        return fail(error, "TCP address must be 127.0.0.1:PORT or [::1]:PORT: " + text);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(error, std::string("cannot create TCP socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), addressLength) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &addressLength) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        return fail(error, "cannot listen on " + text + ": " + reason);
    }
    server.tcpPort = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    server.tcpListenFd = fd;
    return true;
}

}  // namespace

void serverFaultFired(ProtocolServer &server, const char *fault, uint64_t request, uint32_t connection) {
    TraceEvent note{};
    note.kind = TraceKind::Note;
    note.connection = connection;
    note.text = std::string("fault ") + fault + " fired at request " + std::to_string(request) +
                " on connection " + std::to_string(connection);
    record(server, std::move(note));
    asm volatile("" ::: "memory");  // keeps the function and its calls for breakpoints
}

bool serverStart(ProtocolServer &server, const std::string &directory, int instance, DeviceOps device,
                 Trace *trace, std::string *error) {
    if (server.thread.joinable()) return fail(error, "device server already running on " + server.socketPath);
    if (instance < 0 || instance > 126)
        return fail(error, "device instance " + std::to_string(instance) + " is outside 0..126");
    std::string path = directory + "/do418z" + std::to_string(instance);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return fail(error, "device socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                               std::to_string(sizeof address.sun_path - 1) + "): " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return fail(error, "not a socket, left alone: " + path);
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return fail(error, "device socket in use by another server: " + path);
        ::unlink(path.c_str());  // stale: nobody listens on it
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(error, std::string("cannot create device socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        return fail(error, "cannot bind device socket " + path + ": " + reason);
    }
    // Owner only, set before listen(): until then no connection is accepted,
    // so nobody else ever reaches the device through it.
    if (::chmod(path.c_str(), 0600) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, "cannot restrict device socket " + path + ": " + reason);
    }
    if (::listen(fd, SOMAXCONN) != 0 || ::pipe2(server.wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::string reason = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, "cannot listen on device socket " + path + ": " + reason);
    }
    if (!server.tcpAddress.empty() && !listenTcp(server, error)) {
        ::close(fd);
        ::unlink(path.c_str());
        closeFd(server.wakeFd[0]);
        closeFd(server.wakeFd[1]);
        return false;
    }
    server.socketPath = path;
    server.listenFd = fd;
    server.device = device;
    server.trace = trace;
    server.requestCount = 0;
    server.running = true;
    server.thread = std::thread(serveLoop, &server);
    return true;
}

void serverStop(ProtocolServer &server) {
    if (!server.thread.joinable()) return;
    server.running = false;
    uint8_t wake = 1;
    while (::write(server.wakeFd[1], &wake, 1) < 0 && errno == EINTR) {
    }
    server.thread.join();
    closeFd(server.listenFd);
    closeFd(server.tcpListenFd);
    closeFd(server.wakeFd[0]);
    closeFd(server.wakeFd[1]);
    ::unlink(server.socketPath.c_str());
}

}  // namespace sim
