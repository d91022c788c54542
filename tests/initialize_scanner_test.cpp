// InitializeScanner end to end: against the virtual scanner, the full path
// on a cold chip and the short path after it (same process, another
// process), a power cycle and a fresh shared block bringing the full path
// back, and the failures (register verify, home sensor) in virtual time;
// against a scripted device, the entry check and a request-failure sweep
// over every request of both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "sim/virtual_scanner.h"
#include "support/device_hold.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;

namespace {

std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The chip-level trace in a compact form: "k99" a wake-up key byte on the
// data port, "w66=06" a register write, "r105" a register read, "c2" a
// command, "mem" a run of memory accesses (window and blocks), "f65536" a run of FIFO reads with
// its byte count. Repeated status reads (a carriage wait) show once.
std::vector<std::string> chipEvents(const std::vector<sim::TraceEvent> &events) {
    std::vector<std::string> out;
    uint32_t fifoBytes = 0;
    auto flushFifo = [&] {
        if (fifoBytes) out.push_back("f" + std::to_string(fifoBytes));
        fifoBytes = 0;
    };
    for (const sim::TraceEvent &event : events) {
        std::string token;
        switch (event.kind) {
        case sim::TraceKind::PortWrite:
            if (event.code == REQ_PORT_DATA) token = "k" + hex2(event.value);
            break;
        case sim::TraceKind::RegisterWrite:
            // The memory window belongs to the memory blocks it opens.
            if (event.reg >= REG_MEMORY_BANK && event.reg <= REG_MEMORY_ADDRESS_LOW) token = "mem";
            else if (event.reg != REG_COMMAND) token = "w" + std::to_string(event.reg) + "=" + hex2(event.value);
            break;
        case sim::TraceKind::RegisterRead:
            token = "r" + std::to_string(event.reg);
            break;
        case sim::TraceKind::Command:
            token = "c" + std::to_string(event.value);
            break;
        case sim::TraceKind::MemoryWrite:
        case sim::TraceKind::MemoryRead:
            token = "mem";
            break;
        case sim::TraceKind::FifoRead:
            fifoBytes += event.count;
            continue;
        default:
            break;
        }
        if (token.empty()) continue;
        flushFifo();
        if ((token == "r2" || token == "mem") && !out.empty() && out.back() == token) continue;
        out.push_back(token);
    }
    flushFifo();
    return out;
}

void append(std::vector<std::string> &to, std::initializer_list<std::string> tokens) {
    to.insert(to.end(), tokens);
}

std::vector<std::string> wakeAndShortBringUp() {
    return {"k99", "k66", "kcc", "k33", "w66=06", "w11=0d", "w12=4c", "w13=2f",
            "r11", "r12", "r13", "w112=73", "r105"};
}

std::vector<std::string> lampsOff() {
    std::vector<std::string> out;
    const char *pattern[4] = {"3f", "ff", "00", "01"};
    for (int i = 0; i < 12; ++i) out.push_back("w" + std::to_string(44 + i) + "=" + pattern[i % 4]);
    return out;
}

// Everything a first InitializeScanner sends to a chip just powered on,
// without the initial calibration between the memory test and the FIFO
// probe (the calibration tests follow that part request by request).
std::vector<std::string> fullPath() {
    std::vector<std::string> out = wakeAndShortBringUp();
    out.push_back("w66=06");
    for (int reg = 8; reg < 96; ++reg)
        if (reg != 40) out.push_back("w" + std::to_string(reg) + "=" + hex2(RegisterImage[reg]));
    for (int reg = 8; reg < 96; ++reg)
        if (reg != 40) out.push_back("r" + std::to_string(reg));
    out.push_back("w112=73");
    for (const std::string &token : lampsOff()) out.push_back(token);
    // home already: no command; leave; then home again without waiting
    append(out, {"r2", "c1", "r2", "c2"});
    out.push_back("mem");
    append(out, {"r1", "f65536", "r1", "f65536", "r1", "f65536"});
    append(out, {"r105", "w105=08"});
    for (const std::string &token : lampsOff()) out.push_back(token);
    return out;
}

// Takes the initial calibration out of a full path's events: everything
// between the memory test and the probe's first level read. It must be
// there: the carriage leaves home, scans, and at least the 50-line strip
// capture comes out of the FIFO.
std::vector<std::string> withoutInitialCalibration(std::vector<std::string> tokens) {
    auto memoryTest = std::find(tokens.rbegin(), tokens.rend(), "mem");
    if (memoryTest == tokens.rend()) return tokens;
    auto begin = memoryTest.base();
    auto end = begin;
    while (end + 1 < tokens.end() && !(*end == "r1" && *(end + 1) == "f65536")) ++end;
    uint64_t fifoBytes = 0;
    for (auto token = begin; token != end; ++token)
        if ((*token)[0] == 'f') fifoBytes += std::stoull(token->substr(1));
    EXPECT_GE(end - begin, 3);
    if (end - begin >= 3) {
        EXPECT_EQ("r2 c1 r2", *begin + " " + *(begin + 1) + " " + *(begin + 2));
    }
    EXPECT_NE(std::find(begin, end, "c3"), end);
    EXPECT_GE(fifoBytes, 50u * 7653u);
    tokens.erase(begin, end);
    return tokens;
}

std::string joined(const std::vector<std::string> &tokens) {
    std::string out;
    for (const std::string &token : tokens) out += token + " ";
    return out;
}

// The virtual scanner served in-process, the library attached to it.
struct VirtualScannerTest : ::testing::Test {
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
    }
    void TearDown() override {
        processDetach();
        scope.reset();
        if (scanner) sim::stopVirtualScanner(scanner);
    }

    std::vector<std::string> events() { return chipEvents(sim::traceSnapshot(sim::virtualScannerTrace(scanner))); }
    void forget() { sim::traceClear(sim::virtualScannerTrace(scanner)); }

    // Runs InitializeScanner and checks what every call must leave behind.
    int32_t initialise() {
        int32_t busy = shared().busyCount;
        process().lastError = 0;
        int32_t result = InitializeScanner();
        EXPECT_EQ(busy, shared().busyCount);
        return result;
    }
    bool markerSet() { return (sim::virtualRegister(scanner, 105) & 0x08) != 0; }
};

TEST_F(VirtualScannerTest, FirstCallTakesTheFullPath) {
    VirtualClock clock;
    // Before any initialisation the front end sees no stamp.
    CapabilityRecordEx record;
    std::memset(&record, 0xFF, sizeof record);
    ASSERT_EQ(1, GetScannerAbilityEx(&record));
    EXPECT_EQ(0u, record.initialisedStamp);

    ASSERT_EQ(1, initialise());
    EXPECT_EQ(joined(fullPath()), joined(withoutInitialCalibration(events())));
    EXPECT_EQ(1, shared().initCount);
    EXPECT_TRUE(markerSet());
    EXPECT_EQ(INITIALISED_STAMP, shared().scan.initialisedStamp);
    EXPECT_GE(shared().scan.fifoSpeed, MIN_FIFO_SPEED);
    EXPECT_TRUE(saveListBuilt(shared().saveList));
    EXPECT_EQ(0u, process().lastError);

    // After it, the stamp as the front end sees it.
    std::memset(&record, 0, sizeof record);
    ASSERT_EQ(1, GetScannerAbilityEx(&record));
    EXPECT_EQ(INITIALISED_STAMP, record.initialisedStamp);
}

TEST_F(VirtualScannerTest, SecondCallTakesTheShortPath) {
    VirtualClock clock;
    ASSERT_EQ(1, initialise());
    shared().scan.fifoSpeed = 1234;  // survives the short path
    shared().calibrationArea[1].calibratedCode = 8;

    // Carriage at home: nothing after the marker read but one status read.
    forget();
    ASSERT_EQ(1, _InitializeScanner());
    std::vector<std::string> expected = wakeAndShortBringUp();
    expected.push_back("r2");
    EXPECT_EQ(joined(expected), joined(events()));

    // Carriage away: sent home, not waited for.
    ASSERT_EQ(0, writeRegister(REG_COMMAND, CMD_LEAVE_HOME));
    while (sim::virtualRegister(scanner, REG_STATUS) & STATUS_HOME) {
    }
    forget();
    ASSERT_EQ(1, initialise());
    expected.push_back("c2");
    EXPECT_EQ(joined(expected), joined(events()));

    EXPECT_EQ(1, shared().initCount);
    EXPECT_EQ(1234u, shared().scan.fifoSpeed);
    EXPECT_EQ(8, shared().calibrationArea[1].calibratedCode);
}

TEST_F(VirtualScannerTest, AnotherProcessTakesTheShortPath) {
    VirtualClock clock;
    ASSERT_EQ(1, initialise());
    const uint32_t speed = shared().scan.fifoSpeed;

    struct Case {
        const char *name;
        bool away;
    };
    for (const Case &c : {Case{"carriage home", false}, Case{"carriage away", true}}) {
        SCOPED_TRACE(c.name);
        if (c.away) {
            ASSERT_EQ(0, writeRegister(REG_COMMAND, CMD_LEAVE_HOME));
            while (sim::virtualRegister(scanner, REG_STATUS) & STATUS_HOME) {
            }
        }
        forget();
        FILE *peer = popen(DO418Z_PEER_PATH " init", "r");
        ASSERT_NE(nullptr, peer);
        char line[128] = {};
        ASSERT_NE(nullptr, std::fgets(line, sizeof line, peer));
        EXPECT_EQ(0, pclose(peer));
        EXPECT_STREQ("init 1 0\n", line);

        std::vector<std::string> expected = wakeAndShortBringUp();
        expected.push_back("r2");
        if (c.away) expected.push_back("c2");
        EXPECT_EQ(joined(expected), joined(events()));
        EXPECT_EQ(1, shared().initCount);
        EXPECT_EQ(speed, shared().scan.fifoSpeed);
        EXPECT_EQ(1, shared().processCount);
        EXPECT_EQ(0, shared().busyCount);
    }
}

TEST_F(VirtualScannerTest, PowerCycleOrFreshSharedBlockTakesTheFullPath) {
    VirtualClock clock;
    ASSERT_EQ(1, initialise());

    // The chip forgot it was initialised: the count does not matter.
    sim::virtualPowerCycle(scanner);
    EXPECT_FALSE(markerSet());
    forget();
    ASSERT_EQ(1, initialise());
    EXPECT_EQ(joined(fullPath()), joined(withoutInitialCalibration(events())));
    EXPECT_EQ(2, shared().initCount);

    // Every user of the shared block gone: the marker does not matter.
    processDetach();
    ASSERT_TRUE(processAttach());
    EXPECT_EQ(0, shared().initCount);
    EXPECT_TRUE(markerSet());
    forget();
    ASSERT_EQ(1, initialise());
    std::vector<std::string> expected = fullPath();
    // The marker is already set, so it is read and not written.
    expected.erase(expected.end() - 13);
    EXPECT_EQ(joined(expected), joined(withoutInitialCalibration(events())));
    EXPECT_EQ(1, shared().initCount);
}

TEST_F(VirtualScannerTest, RegisterReadingBackOneBitOff) {
    VirtualClock clock;
    struct Case {
        const char *name;
        bool warmFirst;
        int reg;
    };
    // Register 50 is verified by the full load only, register 12 by both.
    for (const Case &c : {Case{"full load, cold chip", false, 50}, Case{"short load, warm chip", true, 12}}) {
        SCOPED_TRACE(c.name);
        sim::virtualSetFaults(scanner, sim::ChipFaults{});
        sim::virtualPowerCycle(scanner);
        if (c.warmFirst) {
            ASSERT_EQ(1, initialise()) << process().lastError;
        }
        uint16_t count = shared().initCount;
        sim::ChipFaults faults;
        faults.flipRegister = c.reg;
        faults.flipMask = 0x01;
        sim::virtualSetFaults(scanner, faults);

        EXPECT_EQ(0, initialise());
        EXPECT_EQ(static_cast<uint32_t>(ERR_REGISTER_VERIFY), process().lastError);
        EXPECT_EQ(count, shared().initCount);
        EXPECT_EQ(c.warmFirst, markerSet());
    }
    // Healthy again: the next call recovers by the full path.
    sim::virtualSetFaults(scanner, sim::ChipFaults{});
    sim::virtualPowerCycle(scanner);
    EXPECT_EQ(1, initialise());
    EXPECT_TRUE(markerSet());
}

TEST_F(VirtualScannerTest, StuckHomeSensor) {
    struct Case {
        const char *name;
        sim::HomeSensorFault fault;
        uint32_t leastElapsed;  // the limit plus the pauses before it
    };
    const Case cases[] = {
        // sent home (200 + 200), then never seen home
        {"stuck clear", sim::HomeSensorFault::StuckClear, 25000 + 200 + 200},
        // seen home (50), sent away (200), then never seen to leave
        {"stuck set", sim::HomeSensorFault::StuckSet, 25000 + 50 + 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::virtualPowerCycle(scanner);
        sim::ChipFaults faults;
        faults.homeSensor = c.fault;
        sim::virtualSetFaults(scanner, faults);
        VirtualClock clock;
        uint32_t start = clock.now;

        EXPECT_EQ(0, initialise());

        EXPECT_EQ(static_cast<uint32_t>(ERR_HOME_TIMEOUT), process().lastError);
        uint32_t elapsed = clock.now - start;
        EXPECT_GE(elapsed, c.leastElapsed);
        EXPECT_LT(elapsed, c.leastElapsed + 1000);  // the wake-up's own pauses
        EXPECT_EQ(0, shared().initCount);
        EXPECT_FALSE(markerSet());
    }
}

// ---- scripted device -------------------------------------------------------

// A scripted device with just enough carriage for the bring-up: command 1
// clears the home bit, command 2 sets it, at once; and just enough light
// for the initial calibration: the FIFO always holds data, every byte of it
// the switch-off point of lamp group 1 over 8 (so the lamp search settles
// in three measurements, 256 -> 32, 640 -> 80, 1360 -> 170, and the first
// line of the strip capture is bright).
constexpr uint64_t INITIAL_CALIBRATION_FIFO_BYTES = 3 * 7653 + 50 * 7653;
struct ScriptedInitTest : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    sim::ScriptedDevice device;
    sim::ProtocolServer server;
    VirtualClock clock;
    bool serving = false;

    void SetUp() override {
        device.registers[REG_STATUS] = STATUS_HOME;
        device.writeHook = [this](uint8_t reg, uint8_t value) {
            if (reg != REG_COMMAND) return;
            if (value == CMD_LEAVE_HOME) device.registers[REG_STATUS] = 0;
            if (value == CMD_RETURN_HOME) device.registers[REG_STATUS] = STATUS_HOME;
        };
        device.fifoLevel = [](uint64_t) { return uint8_t{96}; };
        device.fifoData = [this](uint64_t, uint8_t *data, uint32_t count) {
            const uint32_t offPoint = device.registers[50] << 8 | device.registers[51];
            std::memset(data, static_cast<int>(std::min<uint32_t>(offPoint / 8, 255)), count);
        };
        std::string error;
        serving = sim::serverStart(server, dir.path, 0, sim::scriptedDeviceOps(device), nullptr, &error);
        ASSERT_TRUE(serving) << error;
        ASSERT_TRUE(processAttach());
    }
    void TearDown() override {
        processDetach();
        if (serving) sim::serverStop(server);
    }
    void setRegister(uint8_t reg, uint8_t value) {
        std::lock_guard<std::mutex> guard(device.lock);
        device.registers[reg] = value;
    }
    uint8_t registerValue(uint8_t reg) {
        std::lock_guard<std::mutex> guard(device.lock);
        return device.registers[reg];
    }
    uint64_t fifoBytesRead() {
        std::lock_guard<std::mutex> guard(device.lock);
        return device.fifoBytesRead;
    }
};

TEST_F(ScriptedInitTest, EntryCheck) {
    // Two calls in progress: refused at once, nothing sent, counters alone.
    auto busy = std::make_unique<testing_support::HeldCounters>(2, 0);
    uint64_t requests = server.requestCount.load();
    EXPECT_EQ(0, InitializeScanner());
    EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), process().lastError);
    EXPECT_EQ(2, shared().busyCount);
    EXPECT_EQ(requests, server.requestCount.load());

    // The same, but this process holds the scan session: it goes on.
    process().sessionOpen = 1;
    process().lastError = 0;
    EXPECT_EQ(1, InitializeScanner());
    EXPECT_EQ(2, shared().busyCount);
    EXPECT_EQ(0u, process().lastError);
    process().sessionOpen = 0;
    busy.reset();

    // A session (of another call): refused.
    {
        testing_support::HeldCounters session(0, 1);
        EXPECT_EQ(0, InitializeScanner());
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), process().lastError);
    }

    // A process whose device did not open.
    processDetach();
    process().lastError = 0;
    EXPECT_EQ(0, InitializeScanner());
    EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), process().lastError);
    EXPECT_EQ(0, shared().busyCount);
    ASSERT_TRUE(processAttach());
}

// Fails each request of a call in turn until one completes: every run
// either never met its fault and succeeded, or met it and failed with 155,
// the busy count back where it was and the marker never ahead of initCount.
TEST_F(ScriptedInitTest, EveryFailedRequestIsReported) {
    struct Case {
        const char *name;
        bool warm;
    };
    for (const Case &c : {Case{"full path", false}, Case{"short path, carriage away", true}}) {
        SCOPED_TRACE(c.name);
        int failures = 0;
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            setRegister(REG_INIT_MARKER, c.warm ? INIT_MARKER_BIT : 0);
            setRegister(REG_STATUS, c.warm ? 0 : STATUS_HOME);
            shared().initCount = c.warm ? 1 : 0;
            process().lastError = 0;
            uint64_t target = server.requestCount.load() + n;
            server.faults.failRequest = target;
            const uint64_t fifoBefore = fifoBytesRead();

            int32_t result = InitializeScanner();
            bool fired = server.requestCount.load() >= target;
            server.faults.failRequest = 0;
            const bool probed = fifoBytesRead() - fifoBefore == INITIAL_CALIBRATION_FIFO_BYTES + 3u * 65536;

            EXPECT_EQ(0, shared().busyCount);
            if (!fired) {
                EXPECT_EQ(1, result);
                EXPECT_EQ(1, shared().initCount);
                EXPECT_NE(0, registerValue(REG_INIT_MARKER) & INIT_MARKER_BIT);
                break;
            }
            ++failures;
            ASSERT_EQ(0, result);
            ASSERT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), process().lastError);
            if (registerValue(REG_INIT_MARKER) & INIT_MARKER_BIT) {
                EXPECT_EQ(1, shared().initCount);
            }
            // The count goes up only once the FIFO probe has finished, and
            // stays up whatever fails after it.
            if (!c.warm) {
                EXPECT_EQ(probed ? 1 : 0, shared().initCount);
            }
            ASSERT_LT(n, 5000u);
        }
        // Every request of the path was reached.
        EXPECT_GT(failures, c.warm ? 20 : 400);
    }
}

}  // namespace
