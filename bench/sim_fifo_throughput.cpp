// FIFO delivery of the virtual scanner through its socket during a scan,
// with time and the bus out of the way (large speed factor, unlimited bus
// rate), beside the raw throughput of the same kind of socket moving the same
// bytes in the same request pattern from a server that only sends. The
// client reads as the driver's reader does: the fill level, then
// (level - 1) KiB as a register stream in announced chunks of at most 61440.
//
// The scan runs over the test chart and the lid to the far end, returns home
// and starts again, so the lines are those of real pages rather than of the
// end stop (the restart drops what the FIFO holds then, a few percent of a
// pass at most). Compare medians of repeated runs: the machine is shared, and
// the socket's own rate moves with it.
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

#include "sim/chip_model.h"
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
    uint32_t pitch;   // carriage travel per line that stepPeriod gives
    uint8_t shading;  // register 62
};

const ScanKind KINDS[] = {
    {"colour600x8", true, 0x18, 2101, 2, 0},
    {"grey600x16", false, 0x38, 700, 2, 0},
    {"grey300x8", false, 0x1A, 350, 4, 0},
    {"lineart300x1", false, 0x02, 350, 4, 0},
    {"colour600x8shaded", true, 0x18, 2101, 2, 24},
    {"lineart600x1shaded", false, 0x00, 700, 2, 25},
};
constexpr int KIND_COUNT = int(sizeof KINDS / sizeof KINDS[0]);

constexpr uint32_t START_Y = 400;

void programScan(ProtocolClient &c, const ScanKind &k) {
    c.wake();
    std::vector<uint8_t> identity(1024);
    for (int i = 0; i < 1024; ++i) identity[i] = uint8_t(i / 4);
    for (uint8_t bank = 0; bank < 3; ++bank) c.writeMemory(uint8_t(bank * 2), 0, identity.data(), 1024);
    if (k.shading) {
        // d of a few levels and a gain that varies along the sensor, as a
        // calibration leaves them
        std::vector<uint8_t> shading(2 * sim::SENSOR_PIXELS);
        for (uint32_t i = 0; i < sim::SENSOR_PIXELS; ++i) {
            const uint32_t word = (3 + i % 5) << 10 | (200 + i * 7 % 300);
            shading[2 * i] = uint8_t(word >> 8);
            shading[2 * i + 1] = uint8_t(word);
        }
        for (uint8_t memory = 1; memory < 6; memory += 2)
            c.writeMemory(memory, 0, shading.data(), uint32_t(shading.size()));
    }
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
    c.writeRegister(62, k.shading);
    c.writePair(74, START_Y);
    c.writeRegister(7, 3);
}

// Bytes of one scan from START_Y to the far end (the window is 5100 pixels).
uint64_t passBytes(const ScanKind &k) {
    static constexpr uint32_t CLASS_DPI[8] = {600, 400, 300, 200, 150, 100, 75, 600};
    const uint32_t samples = 5100 * CLASS_DPI[k.reg9 & 7] / 600;
    const uint32_t depthBits = k.reg9 & 0x38;
    const uint32_t planeBytes = depthBits == 0 ? samples / 8 + 1 : depthBits == 0x38 ? 2 * samples + 2 : samples + 1;
    return uint64_t(planeBytes) * (k.colour ? 3 : 1) * ((sim::FAR_END_Y - START_Y) / k.pitch);
}

// At the far end: empty the FIFO, return home, scan again.
void restartScan(ProtocolClient &c) {
    c.writeRegister(7, 8);
    c.writeRegister(7, 2);
    for (int tries = 0; tries < 100000 && !(c.readRegister(2) & 2); ++tries) {
    }
    c.writeRegister(7, 3);
}

// A scan's bytes over the glass, and what is left of the present one.
struct Pass {
    uint64_t bytes = 0;
    uint64_t left = 0;
};

// The driver's way of reading: level, then (level - 1) KiB. With a pass, the
// scan starts again at its end.
uint64_t readLikeTheDriver(ProtocolClient &c, std::vector<uint8_t> &buffer, uint64_t total,
                           Pass *pass = nullptr) {
    uint64_t done = 0;
    while (done < total) {
        if (pass && pass->left == 0) {
            restartScan(c);
            pass->left = pass->bytes;
        }
        int level = c.readRegister(1);
        if (level < 0) return done;
        if (level <= 1) continue;
        uint32_t chunk = uint32_t(level - 1) * 1024;
        if (pass) chunk = uint32_t(std::min<uint64_t>(chunk, pass->left));
        if (!c.readStream(0, buffer.data(), chunk)) return done;
        done += chunk;
        if (pass) pass->left -= chunk;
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
    Pass pass;
    pass.bytes = pass.left = passBytes(kind);
    uint64_t bytes = 0;
    for (auto _ : state) bytes += readLikeTheDriver(client, buffer, BYTES_PER_ITERATION, &pass);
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

BENCHMARK(virtualScannerFifo)->DenseRange(0, KIND_COUNT - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rawSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
