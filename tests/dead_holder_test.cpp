// Processes that die holding the scanner. The virtual scanner is served in
// this process, which is attached to it like a front end that keeps the
// library loaded; do418z-peer is the other process, killed with SIGKILL at
// chosen points (a request the virtual scanner leaves unanswered holds it at
// an exact place inside a call). Covered: the next call here succeeds at
// once and finds the device stopped, emptied and dark, with exactly one
// take-over; a holder that is only slow (stopped, or stalled inside a call)
// is never taken over; two processes that find the same dead holder never
// both reset the device; calls of several processes never overlap.
#include <gtest/gtest.h>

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
using testing_support::VirtualClock;

namespace {

using Clock = std::chrono::steady_clock;

// The request a peer's "setscan" makes: the defaults of ResetScanner.
ScanParameters defaultRequest() {
    ScanParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    ResetScanner(&parameters);
    return parameters;
}

void closeOwnSession() {
    scanDecrement();
    process().sessionOpen = 0;
}

struct DeadHolder : ::testing::Test {
    sim::VirtualScanner *scanner = nullptr;
    std::unique_ptr<DeviceDirScope> scope;

    void SetUp() override {
        sim::VirtualScannerOptions options;
        options.speedFactor = 200;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(nullptr, scanner) << error;
        scope = std::make_unique<DeviceDirScope>(sim::virtualScannerDirectory(scanner));
        ASSERT_TRUE(processAttach());
        ASSERT_EQ(1, InitializeScanner());
        ASSERT_TRUE(carriageHome());
    }
    void TearDown() override {
        processDetach();
        scope.reset();
        if (scanner) sim::stopVirtualScanner(scanner);
    }

    uint64_t requests() { return sim::virtualRequestCount(scanner); }
    void stallAt(uint64_t request) {
        sim::ChipFaults faults;
        faults.stallAtRequest = request;
        sim::virtualSetFaults(scanner, faults);
    }
    // True once the server has received request `target`. With `mayFinish`
    // the caller's peer may end its call short of it: false as soon as no
    // request has come for a few seconds.
    bool reached(uint64_t target, bool mayFinish = false) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        uint64_t seen = requests();
        auto lastRequest = Clock::now();
        while (requests() < target) {
            const auto now = Clock::now();
            if (now > deadline) return false;
            if (requests() != seen) {
                seen = requests();
                lastRequest = now;
            } else if (mayFinish && now - lastRequest > std::chrono::seconds(5)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool carriageHome() {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while ((sim::virtualRegister(scanner, REG_STATUS) & STATUS_HOME) == 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void forget() { sim::traceClear(sim::virtualScannerTrace(scanner)); }
    std::vector<sim::TraceEvent> events() { return sim::traceSnapshot(sim::virtualScannerTrace(scanner)); }
    // Reset commands since the trace was cleared: no call sends one except
    // a take-over and the captures of a calibration.
    int resets() {
        int count = 0;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::Command && event.value == CMD_RESET) ++count;
        return count;
    }
    // The connection of each request since the trace was cleared, runs of
    // one connection folded into (connection, length).
    std::vector<std::pair<uint32_t, uint64_t>> requestRuns() {
        std::vector<std::pair<uint32_t, uint64_t>> runs;
        for (const sim::TraceEvent &event : events()) {
            if (event.kind != sim::TraceKind::Request) continue;
            if (runs.empty() || runs.back().first != event.connection) runs.push_back({event.connection, 0});
            ++runs.back().second;
        }
        return runs;
    }
    // What a take-over leaves, whatever the dead process was doing: FIFO
    // empty, every lamp off, nothing counted, carriage back home.
    void expectStoppedAndDark() {
        EXPECT_EQ(0u, sim::virtualFifoFill(scanner));
        const uint8_t lampOff[4] = {0x3F, 0xFF, 0x00, 0x01};
        for (int i = 0; i < 12; ++i) EXPECT_EQ(lampOff[i % 4], sim::virtualRegister(scanner, 44 + i)) << 44 + i;
        EXPECT_EQ(0, busyValue());
        EXPECT_TRUE(carriageHome());
    }
    uint32_t takeError() {
        uint32_t code = process().lastError;
        process().lastError = 0;
        return code;
    }
};

TEST_F(DeadHolder, KilledAnywhereInsideInitializeScanner) {
    // A full initialisation of a cold chip, counted in requests.
    sim::virtualPowerCycle(scanner);
    const uint64_t before = requests();
    forget();
    {
        Peer peer;
        ASSERT_TRUE(peer.start({"init"}));
        ASSERT_EQ("init 1 0", peer.line());
        ASSERT_EQ(0, peer.finish());
    }
    const uint64_t total = requests() - before;
    // The full path's own captures reset the chip too (initial calibration).
    const int ownResets = resets();
    ASSERT_GT(total, 100u);
    std::vector<uint64_t> points = {1, 2, 5};
    // The device runs in real time, so the count of polled status reads
    // varies from run to run, and more so on a loaded machine: the first
    // half of the call (fewer than its unpolled requests) is reached by every
    // run; a later point that a run ends short of is passed over, but at
    // least one of them must be met.
    for (uint64_t k = 1; k <= 9; ++k) points.push_back(k * total / 10);
    points.push_back(total - total / 20);
    int latePointsMet = 0;

    for (uint64_t n : points) {
        SCOPED_TRACE("killed at request " + std::to_string(n) + " of " + std::to_string(total));
        sim::virtualPowerCycle(scanner);
        const uint64_t target = requests() + n;
        stallAt(target);
        Peer peer;
        ASSERT_TRUE(peer.start({"init"}));
        const bool late = n > total / 2;
        if (!reached(target, late)) {
            ASSERT_TRUE(late) << "the first half of the call is always reached";
            EXPECT_EQ("init 1 0", peer.line());
            EXPECT_EQ(0, peer.finish());
            stallAt(0);
            continue;
        }
        if (late) ++latePointsMet;
        if (n == 5 || n == total / 2) {
            // Stalled inside its call the peer is alive, only slow: this
            // process waits its 500 ms and is refused.
            forget();
            const auto start = Clock::now();
            EXPECT_EQ(0, InitializeScanner());
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ENTRY_WAIT_MS - 10));
            EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
            EXPECT_EQ(0, resets());
        }
        peer.kill9();
        EXPECT_EQ(128 + SIGKILL, peer.finish());
        stallAt(0);

        forget();
        {
            // This process's delays in virtual time: the device still moves
            // in real time, and the waits poll it.
            VirtualClock clock;
            EXPECT_EQ(1, InitializeScanner()) << takeError();
        }
        // One take-over, plus the initial calibration's own when the dead
        // process had not got as far as marking the chip initialised.
        const int seen = resets();
        EXPECT_TRUE(seen == 1 || seen == 1 + ownResets) << seen << " resets, one take-over";
        expectStoppedAndDark();
        EXPECT_NE(0, sim::virtualRegister(scanner, 105) & 0x08) << "initialised by this call";
        EXPECT_EQ(0, scanValue());
    }
    EXPECT_GT(latePointsMet, 0) << "no run was killed in the second half of the call";
}

// The peer opened a scan session and was killed before StartScan; each call
// that uses the device takes the session over and goes on.
TEST_F(DeadHolder, KilledWithItsScanSessionOpen) {
    struct Case {
        const char *name;
        int32_t (*call)();
        bool opensSession;
    } cases[] = {
        {"InitializeScanner", [] { return InitializeScanner(); }, false},
        {"SetScanParameter",
         [] {
             ScanParameters parameters = defaultRequest();
             return SetScanParameter(&parameters);
         },
         true},
        {"InitialButton",
         [] {
             ButtonSetup setup{};
             return InitialButton(&setup);
         },
         false},
        {"CheckPushButton, reporting the press it finds",
         [] {
             uint16_t value = 0;
             int32_t result = CheckPushButton(&value);
             return value == 10 ? result : 0;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(peer.start({"setscan", "mark", "wait"}));
        ASSERT_EQ("setscan 1 0", peer.line());
        ASSERT_EQ("mark", peer.line());
        EXPECT_EQ(1, scanValue());
        peer.kill9();
        EXPECT_EQ(128 + SIGKILL, peer.finish());

        sim::virtualSetButton(scanner, true);
        forget();
        EXPECT_EQ(1, c.call()) << takeError();
        sim::virtualSetButton(scanner, false);
        EXPECT_EQ(1, resets());
        EXPECT_EQ(c.opensSession ? 1 : 0, scanValue());
        EXPECT_EQ(c.opensSession ? 1u : 0u, process().sessionOpen);
        if (c.opensSession) closeOwnSession();
        expectStoppedAndDark();
        EXPECT_EQ(0x3F, sim::virtualRegister(scanner, 87));
        EXPECT_NE(0, sim::virtualRegister(scanner, 88) & 0x20);

        forget();
        EXPECT_EQ(1, InitializeScanner()) << takeError();
        EXPECT_EQ(0, resets()) << "taken over once, not again";
    }
}

TEST_F(DeadHolder, ASlowLiveHolderIsNeverTakenOver) {
    Peer peer;
    ASSERT_TRUE(peer.start({"setscan", "mark", "wait", "mark"}));
    ASSERT_EQ("setscan 1 0", peer.line());
    ASSERT_EQ("mark", peer.line());
    sim::virtualSetButton(scanner, true);
    const ScanParameters request = defaultRequest();
    auto everyCallRefused = [&] {
        forget();
        const uint64_t before = requests();
        EXPECT_EQ(0, InitializeScanner());
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
        EXPECT_EQ(0, SetScanParameter(&request));
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
        ButtonSetup setup{};
        EXPECT_EQ(0, InitialButton(&setup));
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
        uint16_t value = 0xFFFF;
        EXPECT_EQ(1, CheckPushButton(&value));
        EXPECT_EQ(0, value) << "no press while another process holds the scanner";
        EXPECT_EQ(before, requests()) << "nothing reached the device";
        EXPECT_EQ(1, scanValue());
        EXPECT_EQ(0u, process().sessionOpen);
    };
    ASSERT_EQ(0, kill(peer.pid, SIGSTOP));
    everyCallRefused();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    everyCallRefused();
    ASSERT_EQ(0, kill(peer.pid, SIGCONT));
    everyCallRefused();

    // The peer goes on and ends normally with its session still open: its
    // unload closes the session, so the next call finds nothing to take over.
    ASSERT_EQ(1, write(peer.input, "\n", 1));
    ASSERT_EQ("mark", peer.line());
    EXPECT_EQ(0, peer.finish());
    EXPECT_EQ(0, scanValue());
    forget();
    EXPECT_EQ(1, InitializeScanner()) << takeError();
    EXPECT_EQ(0, resets());
    EXPECT_EQ(0, scanValue());
    sim::virtualSetButton(scanner, false);
}

// A device request that fails while the device is being brought back fails
// the call with its code and leaves the dead holder's counters for the next
// call, which takes the device over in full.
TEST_F(DeadHolder, ATakeOverThatFailsIsTriedAgain) {
    Peer peer;
    ASSERT_TRUE(peer.start({"setscan", "mark", "wait"}));
    ASSERT_EQ("setscan 1 0", peer.line());
    ASSERT_EQ("mark", peer.line());
    peer.kill9();
    EXPECT_EQ(128 + SIGKILL, peer.finish());

    for (uint64_t n : {1u, 4u, 9u}) {
        SCOPED_TRACE("request " + std::to_string(n) + " of the take-over fails");
        sim::ChipFaults faults;
        faults.failRequest = requests() + n;
        sim::virtualSetFaults(scanner, faults);
        EXPECT_EQ(0, InitializeScanner());
        EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), takeError());
        EXPECT_EQ(1, scanValue()) << "still the dead process's session";
        sim::virtualSetFaults(scanner, sim::ChipFaults{});
    }
    forget();
    EXPECT_EQ(1, InitializeScanner()) << takeError();
    EXPECT_EQ(1, resets());
    EXPECT_EQ(0, scanValue());
    expectStoppedAndDark();
}

// Two processes wake up to the same dead holder at the same moment: one
// takes it over, the other is refused or comes after it; never both.
TEST_F(DeadHolder, TwoProcessesFindTheSameDeadHolder) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Peer first, second;
        ASSERT_TRUE(first.start({"mark", "wait", "init"}));
        ASSERT_TRUE(second.start({"mark", "wait", "init"}));
        ASSERT_EQ("mark", first.line());
        ASSERT_EQ("mark", second.line());
        {
            Peer holder;
            ASSERT_TRUE(holder.start({"setscan", "mark", "wait"}));
            ASSERT_EQ("setscan 1 0", holder.line());
            ASSERT_EQ("mark", holder.line());
            holder.kill9();
            EXPECT_EQ(128 + SIGKILL, holder.finish());
        }
        forget();
        const char go[2] = {'\n', '\n'};
        ASSERT_EQ(1, write(first.input, go, 1));
        ASSERT_EQ(1, write(second.input, go, 1));
        const std::string results[2] = {first.line(), second.line()};
        int passed = 0;
        for (const std::string &result : results) {
            EXPECT_TRUE(result == "init 1 0" || result == "init 0 150") << result;
            passed += result == "init 1 0";
        }
        EXPECT_GE(passed, 1);
        EXPECT_EQ(1, resets()) << "exactly one take-over";
        EXPECT_LE(requestRuns().size(), 2u) << "one call after the other, never interleaved";
        EXPECT_EQ(0, first.finish());
        EXPECT_EQ(0, second.finish());
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(0, scanValue());
        ASSERT_TRUE(carriageHome());
    }
}

// Calls of several processes racing for the device never overlap: each run
// of requests from one connection is a whole number of calls.
TEST_F(DeadHolder, CallsOfSeveralProcessesNeverOverlap) {
    forget();
    ASSERT_EQ(1, InitializeScanner());
    const uint64_t perCall = requestRuns().at(0).second;
    ASSERT_GT(perCall, 5u);

    constexpr int PEERS = 3;
    Peer peers[PEERS];
    for (Peer &peer : peers) ASSERT_TRUE(peer.start({"mark", "wait", "init-loop", "25"}));
    for (Peer &peer : peers) ASSERT_EQ("mark", peer.line());
    forget();
    for (Peer &peer : peers) ASSERT_EQ(1, write(peer.input, "\n", 1));
    long passed = 0;
    for (Peer &peer : peers) {
        long ok = -1, refused = -1, failed = -1;
        std::string line = peer.line();
        ASSERT_EQ(3, std::sscanf(line.c_str(), "init-loop %ld %ld %ld", &ok, &refused, &failed)) << line;
        EXPECT_EQ(0, failed);
        EXPECT_EQ(25, ok + refused);
        passed += ok;
        EXPECT_EQ(0, peer.finish());
    }
    EXPECT_GT(passed, 0);
    uint64_t total = 0;
    for (const auto &[connection, length] : requestRuns()) {
        EXPECT_EQ(0u, length % perCall) << "connection " << connection << " ran " << length << " requests";
        total += length;
    }
    EXPECT_EQ(static_cast<uint64_t>(passed) * perCall, total);
    EXPECT_EQ(0, resets());
}

}  // namespace
