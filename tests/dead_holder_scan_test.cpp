// Processes that die holding the scanner in the middle of its scan path:
// during DoCalibration, during StartScan, mid-scan with the ring full and
// during StopScan. The virtual scanner (noiseless, so that equal scans give
// equal bytes) is served in this process, which keeps the library loaded;
// do418z-peer is killed with SIGKILL, held at an exact request by a reply
// the virtual scanner never sends. After each kill this process's next scan
// must read from the FIFO exactly the bytes of the reference scan it made
// first (taken from the virtual scanner's trace): no byte of the killed scan
// and none missing, after exactly one take-over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "do418z.h"
#include "sim/virtual_scanner.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::Peer;

namespace {

using Clock = std::chrono::steady_clock;

struct Area {
    uint8_t mode, bits;
    uint16_t left, top, width, height, pixels, lines;
    std::vector<std::string> peerSetup() const {
        return {"setscan-area", std::to_string(mode), std::to_string(bits), std::to_string(left),
                std::to_string(top), std::to_string(width), std::to_string(height), std::to_string(pixels),
                std::to_string(lines)};
    }
    ScanParameters request() const {
        ScanParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        ResetScanner(&parameters);
        parameters.imageMode = mode;
        parameters.bitsPerPixel = bits;
        parameters.left = left;
        parameters.top = top;
        parameters.width = width;
        parameters.height = height;
        parameters.pixelsPerLine = pixels;
        parameters.lineCount = lines;
        return parameters;
    }
};

// This process's scan: 1 inch square in colour at 150 dpi.
const Area CHECK_SCAN{4, 24, 300, 300, 300, 300, 150, 150};
// The killed process's scan: a long grey strip, many times its ring.
const Area LONG_SCAN{2, 8, 0, 0, 1200, 3000, 1200, 3000};
constexpr uint32_t SMALL_RING = 65536;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct DeadScanHolder : ::testing::Test {
    sim::VirtualScanner *scanner = nullptr;
    std::unique_ptr<DeviceDirScope> scope;
    std::vector<uint8_t> reference;  // FIFO bytes of CHECK_SCAN

    void SetUp() override {
        sim::VirtualScannerOptions options;
        options.speedFactor = 200;
        options.noiseless = true;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(nullptr, scanner) << error;
        scope = std::make_unique<DeviceDirScope>(sim::virtualScannerDirectory(scanner));
        ASSERT_TRUE(processAttach());
        ASSERT_EQ(1, InitializeScanner()) << takeError();
        // Both colour records made now: no scan setup below measures first,
        // and a colour scan start only applies its record.
        ASSERT_EQ(1, DoCalibration(0, 0, 0)) << takeError();
        sim::virtualScannerTrace(scanner).fifoBytes = true;
        ASSERT_TRUE(scan(&reference)) << takeError();
        ASSERT_GT(reference.size(), 10000u);
        std::vector<uint8_t> again;
        ASSERT_TRUE(scan(&again)) << takeError();
        ASSERT_TRUE(again == reference) << "equal scans give equal bytes";
    }
    void TearDown() override {
        processDetach();
        scope.reset();
        if (scanner) sim::stopVirtualScanner(scanner);
    }

    uint32_t takeError() {
        uint32_t code = process().lastError;
        process().lastError = 0;
        return code;
    }
    // One whole scan of CHECK_SCAN by this process, small enough for its
    // ring: started, left to the reader until the last byte is in, stopped.
    // *bytes: every FIFO byte this process read for it.
    bool scan(std::vector<uint8_t> *bytes) {
        forget();
        const ScanParameters request = CHECK_SCAN.request();
        if (SetScanParameter(&request) != 1) return false;
        bool ok = StartScan() == 1;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (ok && std::atomic_ref<uint32_t>(shared().scan.scanDone).load() == 0) {
            if (Clock::now() > deadline) ok = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ok = StopScan() == 1 && ok;
        *bytes = fifoBytes();
        return ok;
    }
    uint64_t requests() { return sim::virtualRequestCount(scanner); }
    void stallAt(uint64_t request) {
        sim::ChipFaults faults;
        faults.stallAtRequest = request;
        sim::virtualSetFaults(scanner, faults);
    }
    bool reached(uint64_t target) {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (requests() < target) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Until no request has arrived for a while (a peer that has gone quiet).
    uint64_t quiet() {
        uint64_t last = requests();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            uint64_t now = requests();
            if (now == last) return now;
            last = now;
        }
    }
    bool readerSuspended() {
        return std::atomic_ref<uint32_t>(shared().scan.readerSuspended).load() != 0;
    }
    void forget() { sim::traceClear(sim::virtualScannerTrace(scanner)); }
    std::vector<sim::TraceEvent> events() { return sim::traceSnapshot(sim::virtualScannerTrace(scanner)); }
    std::vector<uint8_t> fifoBytes() {
        std::vector<uint8_t> bytes;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::FifoRead) bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
        return bytes;
    }
    // Resets that are not the start of a scan (the next command after the
    // reset and its stop is not a scan command): the take-overs.
    int takeOvers() {
        std::vector<uint8_t> commands;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::Command) commands.push_back(event.value);
        int count = 0;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i] != CMD_RESET) continue;
            size_t next = i + 1;
            while (next < commands.size() && commands[next] == CMD_STOP) ++next;
            if (next >= commands.size() || commands[next] != CMD_SCAN) ++count;
        }
        return count;
    }
    // After a kill: this process's next scan is the reference scan again.
    void expectCleanScan() {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(scan(&bytes)) << takeError();
        EXPECT_EQ(1, takeOvers()) << "one take-over";
        EXPECT_EQ(reference.size(), bytes.size());
        EXPECT_TRUE(bytes == reference) << "the FIFO bytes of the scan after the take-over differ";
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(0, scanValue());
    }
    // Runs `before` in a peer, then kills it once it has stalled at request
    // `n` of `during` (counted from the moment `before` has gone quiet).
    void killInside(const std::vector<std::string> &before, const std::vector<std::string> &during, uint64_t n) {
        Peer peer;
        ASSERT_TRUE(peer.start(concat(concat(before, {"mark", "wait"}), during)));
        for (;;) {
            std::string line = peer.line();
            ASSERT_FALSE(line.empty());
            if (line == "mark") break;
            ASSERT_EQ("1", line.substr(line.find(' ') + 1, 1)) << "the call before the kill succeeded: " << line;
        }
        const uint64_t target = quiet() + n;
        stallAt(target);
        ASSERT_EQ(1, write(peer.input, "\n", 1));
        ASSERT_TRUE(reached(target));
        peer.kill9();
        EXPECT_EQ(128 + SIGKILL, peer.finish());
        stallAt(0);
    }
    // Requests of `during` when nothing stops it.
    uint64_t requestsOf(const std::vector<std::string> &before, const std::vector<std::string> &during) {
        Peer peer;
        if (!peer.start(concat(concat(before, {"mark", "wait"}), during))) return 0;
        while (peer.line() != "mark") {
        }
        const uint64_t start = quiet();
        if (write(peer.input, "\n", 1) != 1) return 0;
        peer.finish();
        return requests() - start;
    }
};

const std::vector<std::string> LONG_SETUP = concat(LONG_SCAN.peerSetup(), {"blocks", std::to_string(SMALL_RING)});

TEST_F(DeadScanHolder, KilledDuringStartScan) {
    const uint64_t total = requestsOf(LONG_SETUP, {"start", "stop"});
    ASSERT_GT(total, 20u);
    for (uint64_t n : {uint64_t{1}, uint64_t{4}, uint64_t{12}, total / 8, total / 4, total / 2}) {
        SCOPED_TRACE("killed at request " + std::to_string(n) + " of " + std::to_string(total));
        killInside(LONG_SETUP, {"start"}, n);
        expectCleanScan();
    }
}

TEST_F(DeadScanHolder, KilledMidScanWithTheRingFull) {
    Peer peer;
    ASSERT_TRUE(peer.start(concat(LONG_SETUP, {"start", "mark", "wait"})));
    EXPECT_EQ("setscan-area 1 0", peer.line());
    EXPECT_EQ("blocks 1", peer.line());
    EXPECT_EQ("start 1 0", peer.line());
    ASSERT_EQ("mark", peer.line());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!readerSuspended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(readerSuspended()) << "the peer's reader fills its ring and waits";
    EXPECT_GT(sim::virtualFifoFill(scanner), 0u) << "the chip holds lines of the killed scan";
    peer.kill9();
    EXPECT_EQ(128 + SIGKILL, peer.finish());
    expectCleanScan();
}

TEST_F(DeadScanHolder, KilledDuringStopScan) {
    const std::vector<std::string> before = concat(LONG_SETUP, {"start"});
    const uint64_t total = requestsOf(before, {"stop"});
    ASSERT_GT(total, 5u);
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, total / 3, total / 2, total - 1, total}) {
        SCOPED_TRACE("killed at request " + std::to_string(n) + " of " + std::to_string(total));
        killInside(before, {"stop"}, n);
        expectCleanScan();
    }
}

// Killed while calibrating: the records it was writing are left invalid, so
// this process calibrates first (the take-over happens there), and the scan
// after it reads exactly the reference bytes again.
TEST_F(DeadScanHolder, KilledDuringDoCalibration) {
    const uint64_t total = requestsOf({}, {"calibrate"});
    ASSERT_GT(total, 50u);
    // (Its request count varies a little with polling, so the last kill point
    // stays clear of the end.)
    for (uint64_t n : {uint64_t{1}, uint64_t{12}, total / 3, 2 * total / 3, 9 * total / 10}) {
        SCOPED_TRACE("killed at request " + std::to_string(n) + " of " + std::to_string(total));
        killInside({}, {"calibrate"}, n);
        forget();
        EXPECT_EQ(1, DoCalibration(0, 0, 0)) << takeError();
        EXPECT_EQ(1, takeOvers()) << "one take-over";
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(scan(&bytes)) << takeError();
        EXPECT_EQ(0, takeOvers()) << "nothing left to take over at the scan";
        EXPECT_TRUE(bytes == reference) << "the FIFO bytes of the scan after the take-over differ";
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(0, scanValue());
    }
}

}  // namespace
