// FIFO delivery of the virtual scanner through its socket during a scan,
// with time and the bus out of the way (large speed factor, unlimited bus
// rate), beside the raw throughput of the same kind of socket moving the same
// bytes in the same request pattern from a server that only sends. The
// client reads as the driver's reader does: the fill level, then
// (level - 1) KiB as a register stream in announced chunks of at most 61440.
#include <benchmark/benchmark.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/virtual_scanner.h"
#include "tests/support/protocol_client.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::ProtocolClient;

constexpr uint32_t BYTES_PER_ITERATION = 16u << 20;

struct ScanKind {
    const char *name;
    bool colour;
    uint8_t reg9;
    uint16_t stepPeriod;
};

const ScanKind KINDS[] = {
    {"colour600x8", true, 0x18, 2101},
    {"grey600x16", false, 0x38, 700},
    {"grey300x8", false, 0x1A, 350},
    {"lineart300x1", false, 0x02, 350},
};

void programScan(ProtocolClient &c, const ScanKind &k) {
    c.wake();
    std::vector<uint8_t> identity(1024);
    for (int i = 0; i < 1024; ++i) identity[i] = uint8_t(i / 4);
    for (uint8_t bank = 0; bank < 3; ++bank) c.writeMemory(uint8_t(bank * 2), 0, identity.data(), 1024);
    c.writeRegister(13, 0x2F);
    c.writePair(30, 75);
    c.writePair(32, 0x15E0);
    c.writeRegister(9, k.reg9);
    c.writePair(34, 75);
    c.writePair(36, 5175);
    c.writeRegister(38, k.colour ? 21 : 20);
    for (int g = 0; g < 3; ++g) {
        c.writePair(uint8_t(44 + 4 * g), 23);
        c.writePair(uint8_t(46 + 4 * g), 1000);
    }
    c.writePair(70, k.stepPeriod);
    c.writePair(72, 156);
    c.writePair(74, 400);
    c.writeRegister(7, 3);
}

// The driver's way of reading: level, then (level - 1) KiB.
uint64_t readLikeTheDriver(ProtocolClient &c, std::vector<uint8_t> &buffer, uint64_t total) {
    uint64_t done = 0;
    while (done < total) {
        int level = c.readRegister(1);
        if (level < 0) return done;
        if (level <= 1) continue;
        uint32_t chunk = uint32_t(level - 1) * 1024;
        if (!c.readStream(0, buffer.data(), chunk)) return done;
        done += chunk;
    }
    return done;
}

void virtualScannerFifo(benchmark::State &state) {
    const ScanKind &kind = KINDS[state.range(0)];
    sim::VirtualScannerOptions options;
    options.speedFactor = 1000000;
    std::string error;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
    if (!scanner) {
        state.SkipWithError(error.c_str());
        return;
    }
    {
        sim::Trace &trace = sim::virtualScannerTrace(scanner);
        std::lock_guard<std::mutex> guard(trace.lock);
        trace.enabled = false;  // a long run would only fill memory
    }
    ProtocolClient client;
    client.connect(sim::virtualScannerDirectory(scanner));
    programScan(client, kind);
    std::vector<uint8_t> buffer(256 * 1024);
    uint64_t bytes = 0;
    for (auto _ : state) bytes += readLikeTheDriver(client, buffer, BYTES_PER_ITERATION);
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(kind.name);
    client.close();
    sim::stopVirtualScanner(scanner);
}

// A server that answers the same requests without a device: status 1, a
// fill level of 90 for every register read, the bytes of every read.
struct RawServer {
    int listenFd = -1;
    std::thread thread;
    std::string path;
};

bool readAll(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendAll(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

void rawServe(int fd) {
    std::vector<uint8_t> reply(1 + 61440, 0x5A);
    std::vector<uint8_t> payload(61440);
    uint8_t header[12];
    while (readAll(fd, header, 12)) {
        uint32_t f[3];
        std::memcpy(f, header, 12);
        const uint32_t op = f[0], a = f[1], b = f[2];
        size_t in = op == 1 ? b : op == 3 ? a : 0;
        if (in > payload.size() || !readAll(fd, payload.data(), in)) break;
        reply[0] = 1;
        size_t out = 1;
        if (op == 2) {
            reply[1] = 90;
            out = 2;
        } else if (op == 4) {
            out = 1 + std::min<size_t>(a, 61440);
        }
        if (!sendAll(fd, reply.data(), out)) break;
    }
    ::close(fd);
}

bool rawStart(RawServer &server, const std::string &dir) {
    server.path = dir + "/do418z0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server.path.c_str(), sizeof address.sun_path - 1);
    server.listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (server.listenFd < 0 || ::bind(server.listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        ::listen(server.listenFd, 4))
        return false;
    server.thread = std::thread([fd = server.listenFd] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) rawServe(c);
    });
    return true;
}

void rawSocket(benchmark::State &state) {
    testing_support::TempDir dir;
    RawServer server;
    if (!rawStart(server, dir.path)) {
        state.SkipWithError("cannot start the raw server");
        return;
    }
    ProtocolClient client;
    client.connect(dir.path);
    std::vector<uint8_t> buffer(256 * 1024);
    uint64_t bytes = 0;
    for (auto _ : state) bytes += readLikeTheDriver(client, buffer, BYTES_PER_ITERATION);
    state.SetBytesProcessed(int64_t(bytes));
    client.close();
    server.thread.join();
    ::close(server.listenFd);
    ::unlink(server.path.c_str());
}

}  // namespace

BENCHMARK(virtualScannerFifo)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rawSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
