// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer saves the input that made it fail), and a client that plays one
// byte stream to a device server and takes every reply.
#pragma once
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define FUZZ_CHECK(condition, ...)                                                         \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                             \
            std::fputc('\n', stderr);                                                      \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz_support {

inline int connectTo(const std::string &socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of data on a fresh connection, then closes its sending side and
// reads replies until the server closes the connection. Sending and reading
// interleave, so a server that answers as it goes never waits for us.
// Returns the number of reply bytes; a server that neither reads nor closes
// within limitMs is a hang and stops the run.
inline size_t playStream(const std::string &socketPath, const uint8_t *data, size_t size,
                         uint32_t limitMs) {
    int fd = connectTo(socketPath);
    FUZZ_CHECK(fd >= 0, "cannot connect to %s", socketPath.c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    size_t sent = 0, received = 0;
    bool sendingClosed = false;
    uint8_t buffer[65536];
    for (;;) {
        if (!sendingClosed && sent == size) {
            ::shutdown(fd, SHUT_WR);
            sendingClosed = true;
        }
        pollfd entry{fd, short(POLLIN | (sendingClosed ? 0 : POLLOUT)), 0};
        int ready = ::poll(&entry, 1, 100);
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "server still busy after %u ms", limitMs);
        if (ready <= 0) continue;
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got == 0) break;
            if (got < 0 && errno != EAGAIN && errno != EINTR) break;  // reset: the server dropped us
            if (got > 0) received += size_t(got);
        }
        if (!sendingClosed && (entry.revents & POLLOUT)) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sendingClosed = true;  // closed on us
        }
    }
    ::close(fd);
    return received;
}

}  // namespace fuzz_support
