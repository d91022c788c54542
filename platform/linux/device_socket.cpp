// The device endpoint over a Unix-domain stream socket: connect, close, and
// one request with its status byte and reply. Every socket error ends here as
// a plain false; a connection that misbehaves (silence, EOF, short read,
// garbage status, bytes nobody asked for) is closed so that it cannot hand a
// later request the tail of an earlier reply. No call here waits without a
// deadline.
#include "platform/linux/device_socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *DEFAULT_DEVICE_DIRECTORY = "/run/do418z";
constexpr uint8_t STATUS_FAILED = 0;
constexpr uint8_t STATUS_ACCEPTED = 1;

// Deadlines use the real monotonic clock, never the replaceable tick counter:
// a virtual clock in a test must not make a socket wait end early or late.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on fd until the deadline. True when poll reported the
// descriptor (readiness, hang-up or error: the next call tells which).
bool waitUntil(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonicMs();
        if (left < 0) left = 0;
        if (left > INT_MAX) left = INT_MAX;
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Sends every byte of the iovecs. The wait for buffer space is bounded too,
// so a device that stops reading cannot hold the caller forever.
bool sendAll(int fd, iovec *parts, int partCount, uint32_t timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    while (partCount > 0) {
        if (parts[0].iov_len == 0) {
            ++parts;
            --partCount;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(partCount);
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!waitUntil(fd, POLLOUT, deadline)) return false;
            continue;
        }
        size_t done = static_cast<size_t>(sent);
        while (partCount > 0 && done >= parts[0].iov_len) {
            done -= parts[0].iov_len;
            ++parts;
            --partCount;
        }
        if (partCount > 0) {
            parts[0].iov_base = static_cast<uint8_t *>(parts[0].iov_base) + done;
            parts[0].iov_len -= done;
        }
    }
    return true;
}

// Receives exactly `length` bytes before the deadline; EOF, an error or the
// deadline is a failure.
bool receiveAll(int fd, uint8_t *data, size_t length, uint32_t timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    while (length > 0) {
        ssize_t got = recv(fd, data, length, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            length -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitUntil(fd, POLLIN, deadline)) return false;
    }
    return true;
}

// What follows a reply just read whole.
enum class AfterReply {
    Nothing,    // the connection waits for the next request
    HungUp,     // end of file (or a broken connection): the reply stands, the next request fails
    ExtraBytes, // the device sent more than the request asked for
};

AfterReply afterReply(int fd) {
    uint8_t byte;
    for (;;) {
        ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return AfterReply::ExtraBytes;
        if (got == 0) return AfterReply::HungUp;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? AfterReply::Nothing : AfterReply::HungUp;
    }
}

// A listener whose backlog is full makes connect() fail with EAGAIN on a
// non-blocking socket (a blocking one would wait for it forever), and there
// is no readiness to poll for: try again every millisecond until the deadline.
bool connectBefore(int fd, const sockaddr_un &address, uint32_t timeoutMs) {
    int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || monotonicMs() >= deadline) return false;
        timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void putLittleEndian(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace

std::string deviceDirectory() {
    const char *configured = std::getenv("DO418Z_DEVICE_DIR");
    if (configured != nullptr && configured[0] != '\0') return configured;
    return DEFAULT_DEVICE_DIRECTORY;
}

std::string deviceSocketPath(const std::string &directory, int instance) {
    return directory + "/do418z" + std::to_string(instance);
}

bool socketConnect(DeviceSocket &socket, const std::string &path) {
    socketClose(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    path.copy(address.sun_path, path.size());
    // Non-blocking for good: every later send and receive waits with poll().
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (!connectBefore(fd, address, socket.replyTimeoutMs)) {
        close(fd);
        return false;
    }
    socket.fd = fd;
    return true;
}

void socketClose(DeviceSocket &socket) {
    if (socket.fd < 0) return;
    close(socket.fd);
    socket.fd = -1;
}

bool socketRequest(DeviceSocket &socket, uint32_t op, uint32_t a, uint32_t b,
                   const void *payload, uint32_t payloadLength,
                   void *reply, uint32_t replyLength) {
    if (socket.fd < 0) return false;
    if ((payloadLength > 0 && payload == nullptr) || (replyLength > 0 && reply == nullptr)) return false;

    uint8_t header[12];
    putLittleEndian(header, op);
    putLittleEndian(header + 4, a);
    putLittleEndian(header + 8, b);
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<void *>(payload), payloadLength}};
    if (!sendAll(socket.fd, parts, 2, socket.replyTimeoutMs)) {
        socketClose(socket);
        return false;
    }

    uint8_t status = STATUS_FAILED;
    if (!receiveAll(socket.fd, &status, 1, socket.replyTimeoutMs)) {
        socketClose(socket);
        return false;
    }
    // Not a status byte, or more bytes than the reply holds: the two sides no
    // longer agree on where replies start.
    if (status != STATUS_FAILED && status != STATUS_ACCEPTED) {
        socketClose(socket);
        return false;
    }
    if (status == STATUS_ACCEPTED &&
        !receiveAll(socket.fd, static_cast<uint8_t *>(reply), replyLength, socket.replyTimeoutMs)) {
        socketClose(socket);
        return false;
    }
    switch (afterReply(socket.fd)) {
    case AfterReply::Nothing: break;
    case AfterReply::HungUp: socketClose(socket); break;   // this reply came whole
    case AfterReply::ExtraBytes: socketClose(socket); return false;
    }
    return status == STATUS_ACCEPTED;  // refused: nothing follows, the connection stays good
}
