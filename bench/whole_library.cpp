// Whole-library figures, printed as the Markdown section of bench/README.md
// that scripts/bench-library regenerates:
// - the virtual scanner daemon's request round trip beside a bare socket
//   request/reply loop moving the same sizes, in the same run, both driven
//   by the library's own client (platform/device_socket);
// - how many requests InitializeScanner (both paths), DoCalibration and a scan send, counted on an in-process virtual scanner's trace;
// - a whole letter page at 300 and 600 dpi in grey and colour through the
//   whole library against the daemon (fast, unlimited bus): seconds, MB/s,
//   host CPU time against what a 12 Mbit/s bus needs to move the raw bytes,
//   and the daemon's own FIFO delivery of the same scan alone, read the
//   driver's way, in the same run;
// - the peak memory of a process that scans one 600 dpi colour page.
// The daemon and the bare server run as processes of their own, so the
// client side is all this process does, and its CPU time is the library's.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <fstream>

#include "api/shared_state.h"
#include "do418z.h"
#include "platform/linux/device_socket.h"
#include "tests/support/protocol_client.h"
#include "sim/virtual_scanner.h"
#include "tests/support/test_support.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REPETITIONS = 5;  // medians of this many alternating runs

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- processes -------------------------------------------------------------

// A child process that only answers the protocol: status 1, and for ops 2
// and 4 the bytes asked for. The fastest any server can be on this socket.
bool readFully(int fd, uint8_t *p, size_t n) {
    while (n) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendFully(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

void bareServe(int listenFd) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> reply(1 + 61440, 0x5A);
    std::vector<uint8_t> payload(61440);
    uint8_t header[12];
    while (readFully(fd, header, 12)) {
        uint32_t f[3];
        std::memcpy(f, header, 12);
        size_t in = f[0] == 1 ? f[2] : f[0] == 3 ? f[1] : 0;
        if (in > payload.size() || !readFully(fd, payload.data(), in)) break;
        reply[0] = 1;
        size_t out = f[0] == 2 ? 2 : f[0] == 4 ? 1 + std::min<size_t>(f[1], 61440) : 1;
        if (!sendFully(fd, reply.data(), out)) break;
    }
    ::close(fd);
}

pid_t startBareServer(const std::string &dir) {
    std::string path = dir + "/do418z0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        bareServe(fd);
        ::_exit(0);
    }
    ::close(fd);
    return pid;
}

pid_t startDaemon(const std::string &simd, const std::string &dir, const std::vector<std::string> &extra) {
    std::vector<std::string> args{simd, "--dir", dir, "--speed", "1000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its start and stop messages would only break up the printed section.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, simd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

void stopProcess(pid_t pid, bool terminate) {
    if (pid <= 0) return;
    if (terminate) ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Connects, retrying while a just-started server is not listening yet.
bool connectWhenReady(DeviceSocket &socket, const std::string &dir) {
    for (int tries = 0; tries < 500; ++tries) {
        if (socketConnect(socket, deviceSocketPath(dir, 0))) return true;
        ::usleep(10000);
    }
    return false;
}

// ---- request round trip ----------------------------------------------------

bool send1(DeviceSocket &s, uint8_t code, uint8_t value) {
    return socketRequest(s, DEVICE_OP_SEND, code, 1, &value, 1, nullptr, 0);
}

bool announce(DeviceSocket &s, uint8_t direction, uint32_t count) {
    uint8_t setup[8] = {direction, 0, 0x80, 0, uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
                        uint8_t(count >> 24)};
    return socketRequest(s, DEVICE_OP_SEND, 0x82, 8, setup, 8, nullptr, 0);
}

// Bridge handshake and wake-up key, then the memory window at address 0 of
// bank 0 (register 4 carries the read flag for reading) and the memory data
// port selected, so that the bulk rounds move real memory.
bool prepareChip(DeviceSocket &s, bool forRead) {
    const uint8_t handshake[][2] = {{0x8B, 0x00}, {0x8B, 0x40}, {0x88, 0x99}, {0x88, 0x66}, {0x88, 0xCC},
                                    {0x88, 0x33}};
    for (const auto &step : handshake)
        if (!send1(s, step[0], step[1])) return false;
    const uint8_t window[][2] = {{3, 0}, {4, uint8_t(forRead ? 0x20 : 0)}, {5, 0}};
    for (const auto &reg : window)
        if (!send1(s, 0x83, reg[0]) || !send1(s, 0x85, reg[1])) return false;
    return send1(s, 0x83, 6);
}

struct RequestKind {
    const char *name;
    uint32_t requests;  // protocol requests per round
    uint32_t rounds;
    bool forRead;       // memory window set for reading
    std::function<bool(DeviceSocket &, std::vector<uint8_t> &)> round;
};

std::vector<RequestKind> requestKinds() {
    return {
        {"register select (op 1, 1 byte out)", 1, 40000, false,
         [](DeviceSocket &s, std::vector<uint8_t> &) { return send1(s, 0x83, 6); }},
        {"register read (op 2, 1 byte back)", 1, 40000, false,
         [](DeviceSocket &s, std::vector<uint8_t> &b) {
             return socketRequest(s, DEVICE_OP_RECEIVE, 0x84, 1, nullptr, 0, b.data(), 1);
         }},
        {"announced write of 1024 bytes (op 1 + op 3)", 2, 20000, false,
         [](DeviceSocket &s, std::vector<uint8_t> &b) {
             return announce(s, 1, 1024) && socketRequest(s, DEVICE_OP_WRITE, 1024, 0, b.data(), 1024, nullptr, 0);
         }},
        {"announced read of 61440 bytes (op 1 + op 4)", 2, 3000, true,
         [](DeviceSocket &s, std::vector<uint8_t> &b) {
             return announce(s, 0, 61440) && socketRequest(s, DEVICE_OP_READ, 61440, 0, nullptr, 0, b.data(), 61440);
         }},
    };
}

// Seconds per round, or a negative value when a request failed.
double timeRounds(DeviceSocket &s, const RequestKind &kind, std::vector<uint8_t> &buffer) {
    auto start = Clock::now();
    for (uint32_t i = 0; i < kind.rounds; ++i)
        if (!kind.round(s, buffer)) return -1;
    return seconds(start, Clock::now()) / kind.rounds;
}

bool roundTripSection(const std::string &simd, const std::string &base) {
    std::string simDir = base + "/roundtrip-sim", bareDir = base + "/roundtrip-bare";
    ::mkdir(simDir.c_str(), 0700);
    ::mkdir(bareDir.c_str(), 0700);
    std::vector<RequestKind> kinds = requestKinds();
    std::printf("### Request round trip: virtual scanner daemon against a bare socket loop\n\n");
    std::printf("Both driven by the library's own client, alternating, %d runs each; median microseconds\n"
                "per round. Ratio = bare / daemon (goal: 0.5 or more).\n\n", REPETITIONS);
    std::printf("| Round | requests | daemon us | bare us | ratio |\n|---|---|---|---|---|\n");
    bool ok = true;
    for (const RequestKind &kind : kinds) {
        std::vector<double> simTimes, bareTimes;
        std::vector<uint8_t> buffer(61440, 0xA5);
        for (int rep = 0; rep < REPETITIONS && ok; ++rep) {
            pid_t daemon = startDaemon(simd, simDir, {});
            DeviceSocket sim;
            ok = daemon > 0 && connectWhenReady(sim, simDir) && prepareChip(sim, kind.forRead);
            double simTime = ok ? timeRounds(sim, kind, buffer) : -1;
            socketClose(sim);
            stopProcess(daemon, true);

            pid_t bare = startBareServer(bareDir);
            DeviceSocket raw;
            ok = ok && bare > 0 && connectWhenReady(raw, bareDir) && prepareChip(raw, kind.forRead);
            double bareTime = ok ? timeRounds(raw, kind, buffer) : -1;
            socketClose(raw);
            stopProcess(bare, false);
            ::unlink((bareDir + "/do418z0").c_str());
            ok = ok && simTime > 0 && bareTime > 0;
            simTimes.push_back(simTime);
            bareTimes.push_back(bareTime);
        }
        if (!ok) {
            std::fprintf(stderr, "round trip failed: %s\n", kind.name);
            return false;
        }
        double simUs = median(simTimes) * 1e6, bareUs = median(bareTimes) * 1e6;
        std::printf("| %s | %u | %.2f | %.2f | %.2f |\n", kind.name, kind.requests, simUs, bareUs, bareUs / simUs);
    }
    std::printf("\n");
    return true;
}

// ---- a letter page through the library ---------------------------------------

struct Page {
    const char *name;
    uint16_t dpi;
    bool colour;
};
const Page PAGES[] = {
    {"grey 300 dpi", 300, false},
    {"colour 300 dpi", 300, true},
    {"grey 600 dpi", 600, false},
    {"colour 600 dpi", 600, true},
};
constexpr uint32_t PIECE_BYTES = 64 * 1024;  // ReadScan pieces
constexpr double BUS_BYTES_PER_SECOND = 12e6 / 8;

// Letter, 8.5 x 11 inch, in 1/300 inch.
ScanParameters letterRequest(const Page &page) {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    ResetScanner(&p);
    p.width = 2550;
    p.height = 3300;
    p.pixelsPerLine = uint16_t(8.5 * page.dpi);
    p.lineCount = uint16_t(11 * page.dpi);
    p.imageMode = page.colour ? 4 : 2;
    p.bitsPerPixel = page.colour ? 24 : 8;
    return p;
}

struct PageRun {
    double seconds = 0;      // SetScanParameter to StopScan
    double dataSeconds = 0;  // the ReadScan calls
    double cpuSeconds = 0;
    uint64_t delivered = 0;
    uint64_t raw = 0;
};

double cpuSecondsNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// SetScanParameter, StartScan, the whole image in 64 KiB pieces, StopScan.
bool scanPage(const Page &page, std::vector<uint8_t> &image, PageRun *run) {
    ScanParameters request = letterRequest(page);
    auto start = Clock::now();
    double cpuStart = cpuSecondsNow();
    if (SetScanParameter(&request) != 1) return false;
    uint64_t bytes = uint64_t(shared().scan.outBytesPerLine) * shared().scan.outLines;
    uint64_t raw = shared().scan.rawTotalBytes;
    image.resize(bytes);
    bool ok = StartScan() == 1;
    auto dataStart = Clock::now();
    for (uint64_t done = 0; ok && done < bytes; done += PIECE_BYTES)
        ok = ReadScan(0, image.data() + done, uint32_t(std::min<uint64_t>(PIECE_BYTES, bytes - done))) == 1;
    auto dataEnd = Clock::now();
    ok = StopScan() == 1 && ok;
    if (run) {
        run->seconds = seconds(start, Clock::now());
        run->dataSeconds = seconds(dataStart, dataEnd);
        run->cpuSeconds = cpuSecondsNow() - cpuStart;
        run->delivered = bytes;
        run->raw = raw;
    }
    return ok;
}

// The same scan without the library: the register values it used (its
// shadow with the scan column of the save list over it) written by a plain
// protocol client, the carriage home, the scan command, and the raw bytes
// read as the library's reader reads them (fill level, then level - 1 KiB).
// The tables in the chip's memory are still those of the library's scan.
double fifoAloneSeconds(const std::string &dir, uint64_t raw) {
    testing_support::ProtocolClient client;
    if (!client.connect(dir) || !client.wake()) return -1;
    uint8_t values[96];
    std::memcpy(values, shared().registerShadow, sizeof values);
    for (const SaveListEntry &entry : shared().saveList.entries)
        if (entry.reg < 96) values[entry.reg] = entry.scanValue;
    client.writeRegister(7, 8);
    client.writeRegister(7, 2);
    while (!(client.readRegister(2) & 2)) {
    }
    for (int reg = 8; reg < 96; ++reg)
        if (reg != 40 && !client.writeRegister(uint8_t(reg), values[reg])) return -1;
    std::vector<uint8_t> buffer(256 * 1024);
    if (!client.writeRegister(7, 3)) return -1;
    // Timed from the first data, as the library's ReadScan calls begin only
    // once StartScan has seen data flow.
    auto start = Clock::now();
    bool flowing = false;
    for (uint64_t done = 0; done < raw;) {
        int level = client.readRegister(1);
        if (level < 0) return -1;
        if (level <= 1) continue;
        if (!flowing) start = Clock::now();
        flowing = true;
        uint32_t chunk = uint32_t(std::min<uint64_t>(uint64_t(level - 1) * 1024, raw - done));
        if (!client.readStream(0, buffer.data(), chunk)) return -1;
        done += chunk;
    }
    double elapsed = seconds(start, Clock::now());
    client.writeRegister(7, 8);
    client.writeRegister(7, 2);
    return elapsed;
}

// The peak resident memory of a process that only attaches and scans one
// 600 dpi colour page (this program again, with --memory-scan).
long residentKb(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

int memoryScan() {
    if (!processAttach()) return 1;
    long before = residentKb("VmHWM:");
    // The image goes through one 64 KiB piece, so that what grows is the
    // library's own memory, not the caller's copy of the page.
    std::vector<uint8_t> piece(PIECE_BYTES);
    ScanParameters request = letterRequest(PAGES[3]);
    bool ok = InitializeScanner() == 1 && SetScanParameter(&request) == 1;
    uint64_t bytes = uint64_t(shared().scan.outBytesPerLine) * shared().scan.outLines;
    ok = ok && StartScan() == 1;
    for (uint64_t done = 0; ok && done < bytes; done += PIECE_BYTES)
        ok = ReadScan(0, piece.data(), uint32_t(std::min<uint64_t>(PIECE_BYTES, bytes - done))) == 1;
    ok = StopScan() == 1 && ok;
    long peak = residentKb("VmHWM:");
    processDetach();
    std::printf("%ld %ld\n", before, peak);
    return ok ? 0 : 1;
}

bool pageSection(const std::string &simd, const std::string &base, const char *self) {
    std::string dir = base + "/pages";
    ::mkdir(dir.c_str(), 0700);
    pid_t daemon = startDaemon(simd, dir, {});
    DeviceSocket probe;
    bool ok = daemon > 0 && connectWhenReady(probe, dir);
    socketClose(probe);
    testing_support::DeviceDirScope scope(dir);
    ok = ok && processAttach() && InitializeScanner() == 1;
    std::printf("### A letter page through the whole library\n\n"
                "Against the daemon at speed 10^6 with an unlimited bus; ReadScan in\n"
                "64 KiB pieces. Page s: SetScanParameter to StopScan, with the fixed pauses of the scanner's\n"
                "timing (carriage moves, settling, the calibration a one-channel scan makes at every start).\n"
                "Data s: the ReadScan calls, MB/s of delivered bytes over them. FIFO alone: the daemon\n"
                "delivering the same raw bytes of the same scan to a plain client; ratio = FIFO alone / data s\n"
                "(goal 0.5 or more). CPU: this process's user + system time over the page (the library's\n"
                "caller and reader threads); bus: what 12 Mbit/s needs for the raw bytes (goal: CPU under 2%%\n"
                "of it). Medians of %d runs.\n\n", REPETITIONS);
    std::printf("| Page | delivered MB | raw MB | page s | data s | MB/s | FIFO alone s | ratio | CPU s | bus s | CPU/bus |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<uint8_t> image;
    for (const Page &page : PAGES) {
        if (!ok) break;
        std::vector<double> times, dataTimes, cpus, alone;
        PageRun run;
        for (int rep = 0; rep < REPETITIONS && ok; ++rep) {
            ok = scanPage(page, image, &run);
            double fifo = ok ? fifoAloneSeconds(dir, run.raw) : -1;
            ok = ok && fifo > 0;
            times.push_back(run.seconds);
            dataTimes.push_back(run.dataSeconds);
            cpus.push_back(run.cpuSeconds);
            alone.push_back(fifo);
        }
        if (!ok) {
            std::fprintf(stderr, "page scan failed: %s\n", page.name);
            break;
        }
        double t = median(times), data = median(dataTimes), cpu = median(cpus), fifo = median(alone);
        double bus = double(run.raw) / BUS_BYTES_PER_SECOND;
        std::printf("| %s | %.1f | %.1f | %.2f | %.3f | %.1f | %.3f | %.2f | %.3f | %.1f | %.2f%% |\n", page.name,
                    run.delivered / 1e6, run.raw / 1e6, t, data, run.delivered / 1e6 / data, fifo, fifo / data, cpu,
                    bus, 100 * cpu / bus);
    }
    std::printf("\n");

    // Peak memory, in a process of its own.
    if (ok) {
        std::vector<std::string> args{self, "--memory-scan"};
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        ok = ::pipe(pipeFds) == 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        pid_t child = -1;
        ok = ok && posix_spawn(&child, self, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        char text[128] = {};
        ssize_t got = ::read(pipeFds[0], text, sizeof text - 1);
        ::close(pipeFds[0]);
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
        long before = 0, peak = 0;
        ok = ok && got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             std::sscanf(text, "%ld %ld", &before, &peak) == 2;
        if (ok)
            std::printf("### Peak memory of a 600 dpi colour letter scan\n\n"
                        "A process of its own loads the library, initialises and scans one page, taking the\n"
                        "image in 64 KiB pieces that it does not keep: resident high-water mark %.1f MB after\n"
                        "loading, %.1f MB at the end of the scan, so the scan added %.1f MB (the page itself\n"
                        "is %.1f MB).\n\n",
                        before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, 5100.0 * 3 * 6600 / 1e6);
        else
            std::fprintf(stderr, "the memory scan failed\n");
    }
    processDetach();
    stopProcess(daemon, true);
    return ok;
}

// ---- requests per call -----------------------------------------------------

uint64_t traceRequests(sim::VirtualScanner *scanner) {
    uint64_t count = 0;
    for (const sim::TraceEvent &event : sim::traceSnapshot(sim::virtualScannerTrace(scanner)))
        if (event.kind == sim::TraceKind::Request) ++count;
    return count;
}

// Requests of one call, from a cleared trace.
uint64_t requestsOf(sim::VirtualScanner *scanner, const std::function<int32_t()> &call, bool *ok) {
    sim::traceClear(sim::virtualScannerTrace(scanner));
    if (call() != 1) *ok = false;
    return traceRequests(scanner);
}

bool requestCountSection() {
    sim::VirtualScannerOptions options;
    options.speedFactor = 1000000;
    std::string error;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
    if (!scanner) {
        std::fprintf(stderr, "virtual scanner: %s\n", error.c_str());
        return false;
    }
    testing_support::DeviceDirScope scope(sim::virtualScannerDirectory(scanner));
    bool ok = processAttach();
    std::printf("### Requests per call\n\nProtocol requests the library sends, counted on the virtual "
                "scanner's trace.\n\n| Call | requests |\n|---|---|\n");
    if (ok) {
        sim::virtualPowerCycle(scanner);
        uint64_t full = requestsOf(scanner, [] { return InitializeScanner(); }, &ok);
        uint64_t brief = requestsOf(scanner, [] { return InitializeScanner(); }, &ok);
        std::printf("| InitializeScanner, full path (cold chip) | %llu |\n", (unsigned long long)full);
        std::printf("| InitializeScanner, short path (warm chip) | %llu |\n", (unsigned long long)brief);
        // Its status polls follow the host's speed, so two runs show the spread.
        for (int run = 1; run <= 2; ++run) {
            uint64_t calibration = requestsOf(scanner, [] { return DoCalibration(0, 0, 0); }, &ok);
            std::printf("| DoCalibration, run %d (both colour records) | %llu |\n", run,
                        (unsigned long long)calibration);
        }
        for (const Page &page : PAGES) {
            std::vector<uint8_t> image;
            uint64_t scan = requestsOf(scanner, [&] { return scanPage(page, image, nullptr) ? 1 : 0; }, &ok);
            std::printf("| one scan, SetScanParameter to StopScan: %s | %llu |\n", page.name,
                        (unsigned long long)scan);
        }
    }
    std::printf("\n");
    processDetach();
    sim::stopVirtualScanner(scanner);
    if (!ok) std::fprintf(stderr, "a counted call failed\n");
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--memory-scan") == 0) return memoryScan();
    std::string simd;
    bool roundTripOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simd") == 0 && i + 1 < argc) simd = argv[++i];
        else if (std::strcmp(argv[i], "--round-trip-only") == 0) roundTripOnly = true;
    }
    if (simd.empty()) {
        std::fprintf(stderr, "usage: %s --simd PATH-TO-do418z-simd [--round-trip-only]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    testing_support::TempDir base;
    bool ok = roundTripSection(simd, base.path);
    if (roundTripOnly) return ok ? 0 : 1;
    ok = requestCountSection() && ok;
    ok = pageSection(simd, base.path, argv[0]) && ok;
    return ok ? 0 : 1;
}
