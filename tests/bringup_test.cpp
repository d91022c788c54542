// Bring-up pieces against a scripted device in virtual time: the register
// image load and its verification, the save list and its columns, the
// initialised marker, the lamp-off pattern, the shared state reset, the
// carriage primitives with their pauses and 25000 ms limits, and the FIFO
// speed probe (worked values, request shape, and a real measurement against
// the virtual scanner's bus rate).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/host_memory.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "sim/virtual_scanner.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;

namespace {

// A register access as the device saw it, with the virtual time it came at.
struct Access {
    char kind;  // 'w' write, 'r' read
    uint8_t reg;
    uint8_t value;  // written value; 0 for reads
    uint32_t at;
};

// The registers 8..95 that the image load covers (all but 40).
std::vector<uint8_t> imageLoadRegisters() {
    std::vector<uint8_t> out;
    for (int reg = 8; reg < 96; ++reg)
        if (reg != 40) out.push_back(static_cast<uint8_t>(reg));
    return out;
}

// A scripted device behind a real server, the library attached to it, and
// virtual time. Every register access is recorded; `homeSensor`, when set,
// answers the status register from the number of status reads so far and
// the commands written so far.
struct BringupTest : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    sim::ScriptedDevice device;
    sim::ProtocolServer server;
    VirtualClock clock;
    // Written by the server thread under device.lock.
    std::vector<Access> accesses;
    std::vector<uint8_t> commands;
    uint64_t statusReads = 0;
    std::function<bool(uint64_t statusReads, const std::vector<uint8_t> &commands)> homeSensor;
    std::function<bool(uint8_t reg, uint8_t *value)> readOverride;
    bool serving = false;

    void SetUp() override {
        device.writeHook = [this](uint8_t reg, uint8_t value) {
            accesses.push_back({'w', reg, value, clock.now});
            if (reg == REG_COMMAND) commands.push_back(value);
        };
        device.readHook = [this](uint8_t reg, uint8_t *value) {
            accesses.push_back({'r', reg, 0, clock.now});
            if (reg == REG_STATUS && homeSensor) {
                ++statusReads;
                *value = homeSensor(statusReads, commands) ? STATUS_HOME : 0;
                return true;
            }
            return readOverride ? readOverride(reg, value) : false;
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

    std::vector<Access> taken() {
        std::lock_guard<std::mutex> guard(device.lock);
        return accesses;
    }
    std::vector<uint8_t> commandsSent() {
        std::lock_guard<std::mutex> guard(device.lock);
        return commands;
    }
    void forget() {
        std::lock_guard<std::mutex> guard(device.lock);
        accesses.clear();
        commands.clear();
        statusReads = 0;
    }
    void setRegister(uint8_t reg, uint8_t value) {
        std::lock_guard<std::mutex> guard(device.lock);
        device.registers[reg] = value;
    }
    // Makes the n-th request from now fail.
    void failRequestFromNow(uint64_t n) { server.faults.failRequest = server.requestCount.load() + n; }
};

std::vector<uint8_t> registersOf(const std::vector<Access> &accesses, char kind) {
    std::vector<uint8_t> out;
    for (const Access &access : accesses)
        if (access.kind == kind) out.push_back(access.reg);
    return out;
}

// ---- register image, save list -------------------------------------------

TEST_F(BringupTest, SaveListPairsEachRegisterWithItsImageValue) {
    RegisterSaveList &list = shared().saveList;
    std::memset(&list, 0xEE, sizeof list);
    EXPECT_FALSE(saveListBuilt(list));

    buildRegisterSaveList();

    ASSERT_TRUE(saveListBuilt(list));
    for (int i = 0; i < SAVE_LIST_LENGTH; ++i) {
        SCOPED_TRACE(i);
        uint8_t reg = SaveListRegisters[i];
        EXPECT_EQ(reg, list.entries[i].reg);
        EXPECT_EQ(RegisterImage[reg], list.entries[i].scanValue);
        EXPECT_EQ(RegisterImage[reg], list.entries[i].idleValue);
    }
    // A few values that later stages read from the list as defaults.
    EXPECT_EQ(0x04, list.entries[0].scanValue);   // register 8
    EXPECT_EQ(0x15, list.entries[8].scanValue);   // register 38
    EXPECT_EQ(0x3F, list.entries[40].idleValue);  // register 87
}

TEST_F(BringupTest, ImageLoadWritesEverythingBeforeReadingItBack) {
    ASSERT_EQ(0, loadRegisterImage());

    std::vector<Access> seen = taken();
    std::vector<uint8_t> expected = imageLoadRegisters();
    ASSERT_EQ(expected.size() * 2, seen.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ('w', seen[i].kind);
        EXPECT_EQ(expected[i], seen[i].reg);
        EXPECT_EQ(RegisterImage[expected[i]], seen[i].value);
        EXPECT_EQ('r', seen[expected.size() + i].kind);
        EXPECT_EQ(expected[i], seen[expected.size() + i].reg);
    }
}

TEST_F(BringupTest, ReadBackOneBitOffIs174AndStopsThere) {
    struct Case {
        const char *name;
        int (*load)();
        uint8_t flipped;
        size_t writes;
    };
    const Case cases[] = {
        {"full image", &loadRegisterImage, 50, 87},
        {"full image, last register", &loadRegisterImage, 95, 87},
        {"short image", &loadRegisterImageShort, 12, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        uint8_t flipped = c.flipped;
        readOverride = [this, flipped](uint8_t reg, uint8_t *value) {
            if (reg != flipped) return false;
            *value = device.registers[reg] ^ 0x01;
            return true;
        };
        EXPECT_EQ(ERR_REGISTER_VERIFY, c.load());
        std::vector<Access> seen = taken();
        EXPECT_EQ(c.writes, registersOf(seen, 'w').size());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ('r', seen.back().kind);
        EXPECT_EQ(c.flipped, seen.back().reg);
    }
    readOverride = nullptr;
}

TEST_F(BringupTest, RegisterFortyIsNeitherWrittenNorVerified) {
    // A chip whose register 40 reads back anything still verifies.
    readOverride = [](uint8_t reg, uint8_t *value) {
        if (reg != 40) return false;
        *value = 0x5A;
        return true;
    };
    EXPECT_EQ(0, loadRegisterImage());
    for (const Access &access : taken()) EXPECT_NE(40, access.reg);
}

TEST_F(BringupTest, ShortBringUpSequence) {
    uint8_t saved = RegisterImage[66];
    RegisterImage[66] |= 0x01;
    process().lastError = 176;

    ASSERT_EQ(0, shortBringUp());

    EXPECT_EQ(0u, process().lastError);
    EXPECT_EQ(saved & ~0x01, RegisterImage[66]);
    std::vector<Access> seen = taken();
    struct Step {
        char kind;
        uint8_t reg;
        uint8_t value;
    };
    const Step expected[] = {{'w', 66, 0x06}, {'w', 11, 0x0D}, {'w', 12, 0x4C}, {'w', 13, 0x2F},
                             {'r', 11, 0},    {'r', 12, 0},    {'r', 13, 0},    {'w', 112, 0x73}};
    ASSERT_EQ(std::size(expected), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].kind, seen[i].kind);
        EXPECT_EQ(expected[i].reg, seen[i].reg);
        EXPECT_EQ(expected[i].value, seen[i].value);
    }
    RegisterImage[66] = saved;
}

TEST_F(BringupTest, LampsOffPattern) {
    ASSERT_EQ(0, switchLampsOff());
    std::vector<Access> seen = taken();
    const uint8_t pattern[4] = {0x3F, 0xFF, 0x00, 0x01};
    ASSERT_EQ(12u, seen.size());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ('w', seen[i].kind);
        EXPECT_EQ(44 + i, seen[i].reg);
        EXPECT_EQ(pattern[i % 4], seen[i].value);
    }
}

TEST_F(BringupTest, InitialisedMarkerInRegister105) {
    struct Case {
        uint8_t before;
        uint32_t cold;
        bool writes;
    };
    const Case cases[] = {{0x00, 1, true}, {0xF7, 1, true}, {0x08, 0, false}, {0xFF, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        setRegister(REG_INIT_MARKER, c.before);
        forget();
        uint32_t cold = 7;
        ASSERT_EQ(0, isChipCold(&cold));
        EXPECT_EQ(c.cold, cold);
        ASSERT_EQ(0, markChipInitialised());
        std::vector<uint8_t> writes = registersOf(taken(), 'w');
        EXPECT_EQ(c.writes ? 1u : 0u, writes.size());
        EXPECT_EQ(c.before | INIT_MARKER_BIT, device.registers[REG_INIT_MARKER]);
    }
    // A failed read leaves the flag alone.
    failRequestFromNow(1);
    uint32_t cold = 7;
    EXPECT_EQ(ERR_DEVICE_IO, isChipCold(&cold));
    EXPECT_EQ(7u, cold);
}

TEST_F(BringupTest, SharedScanStateReset) {
    SharedState &state = shared();
    std::memset(&state.scan, 0xA5, sizeof state.scan);
    std::memset(state.gammaTables, 0xA5, sizeof state.gammaTables);
    std::memset(state.abilityRecordCopy, 0xA5, sizeof state.abilityRecordCopy);
    std::memset(state.registerShadow, 0xA5, sizeof state.registerShadow);
    std::memset(&state.saveList, 0xA5, sizeof state.saveList);
    state.calibrationArea[0].calibratedCode = 4;
    state.calibrationArea[1].calibratedCode = 8;
    state.calibrationArea[0].registerValues[0] = 0x33;
    state.initCount = 3;

    resetSharedScanState();

    EXPECT_EQ(INITIALISED_STAMP, state.scan.initialisedStamp);
    EXPECT_EQ(75, state.scan.originX);
    EXPECT_EQ(0, state.scan.originY);
    EXPECT_EQ(0u, state.scan.fifoSpeed);
    EXPECT_EQ(nullptr, state.scan.ringBuffer);
    EXPECT_EQ(0, state.scan.stripOffset);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(i, state.gammaTables[c][i]);
    for (uint8_t byte : state.abilityRecordCopy) ASSERT_EQ(0, byte);
    EXPECT_EQ(0, std::memcmp(state.registerShadow, RegisterImage, REGISTER_IMAGE_SIZE));
    EXPECT_TRUE(saveListBuilt(state.saveList));
    EXPECT_EQ(8, state.saveList.entries[0].reg);
    EXPECT_EQ(0, state.calibrationArea[0].calibratedCode);
    EXPECT_EQ(0, state.calibrationArea[1].calibratedCode);
    // Only the codes: the rest of the records and the count stay.
    EXPECT_EQ(0x33, state.calibrationArea[0].registerValues[0]);
    EXPECT_EQ(3, state.initCount);
}

// ---- carriage primitives ---------------------------------------------------

TEST_F(BringupTest, ResetChipWritesEightThenZeroThenWaits) {
    uint32_t start = clock.now;
    ASSERT_EQ(0, resetChip());
    std::vector<Access> seen = taken();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(std::vector<uint8_t>({CMD_RESET, CMD_STOP}), commandsSent());
    EXPECT_EQ(start, seen[1].at);  // no pause between the two
    uint32_t pause = clock.now - seen[1].at;
    EXPECT_GE(pause, 50u);
    EXPECT_LE(pause, 52u);
}

TEST_F(BringupTest, StartReturnHome) {
    // At home: one status read, no command, no time.
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return true; };
    uint32_t start = clock.now;
    ASSERT_EQ(0, startReturnHome());
    EXPECT_TRUE(commandsSent().empty());
    EXPECT_EQ(1u, taken().size());
    EXPECT_EQ(start, clock.now);

    // Away: command 2 between two 200 ms pauses, and the sensor is not
    // looked at again.
    forget();
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return false; };
    start = clock.now;
    ASSERT_EQ(0, startReturnHome());
    std::vector<Access> seen = taken();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(std::vector<uint8_t>({CMD_RETURN_HOME}), commandsSent());
    EXPECT_GE(seen[1].at - start, 200u);
    EXPECT_LE(seen[1].at - start, 202u);
    EXPECT_GE(clock.now - seen[1].at, 200u);
    EXPECT_LE(clock.now - seen[1].at, 202u);
}

TEST_F(BringupTest, ReturnHome) {
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return true; };
    ASSERT_EQ(0, returnHome());
    EXPECT_TRUE(commandsSent().empty());

    // Never arrives: 176 after the 200 ms pause and the 25000 ms limit
    // (25 ms per clock read keeps the polls few; the bounds allow a read).
    forget();
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return false; };
    clock.step = 25;
    uint32_t start = clock.now;
    EXPECT_EQ(ERR_HOME_TIMEOUT, returnHome());
    uint32_t elapsed = clock.now - start;
    clock.step = 1;
    EXPECT_GE(elapsed, 25200u);
    EXPECT_LE(elapsed, 25200u + 3 * 25);
    EXPECT_EQ(std::vector<uint8_t>({CMD_RETURN_HOME}), commandsSent());

    // Arrives on the fifth read after the command: 200 ms more, then 0.
    forget();
    homeSensor = [](uint64_t reads, const std::vector<uint8_t> &) { return reads >= 6; };
    ASSERT_EQ(0, returnHome());
    std::vector<Access> seen = taken();
    EXPECT_EQ(6u, registersOf(seen, 'r').size());
    uint32_t settle = clock.now - seen.back().at;
    EXPECT_GE(settle, 200u);
    EXPECT_LE(settle, 202u);
}

TEST_F(BringupTest, LeaveHomeWaitsForHomeFirst) {
    // The carriage arrives home after 30 polls, leaves on command 1.
    homeSensor = [](uint64_t reads, const std::vector<uint8_t> &sent) {
        return sent.empty() ? reads >= 30 : false;
    };
    uint32_t start = clock.now;
    ASSERT_EQ(0, leaveHome());
    EXPECT_EQ(std::vector<uint8_t>({CMD_LEAVE_HOME}), commandsSent());
    std::vector<Access> seen = taken();
    // 30 reads until home, command, one read that sees it gone.
    ASSERT_EQ(32u, seen.size());
    EXPECT_EQ('w', seen[30].kind);
    uint32_t beforeCommand = seen[30].at - seen[29].at;
    EXPECT_GE(beforeCommand, 50u);
    EXPECT_LE(beforeCommand, 52u);
    EXPECT_GE(seen[31].at - seen[30].at, 200u);
    EXPECT_GE(clock.now - seen[31].at, 200u);
    EXPECT_LE(clock.now - start, 30u + 50 + 200 + 200 + 10);
}

TEST_F(BringupTest, LeaveHomeTimeouts) {
    clock.step = 25;
    // Never home: command 1 is never sent.
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return false; };
    uint32_t start = clock.now;
    EXPECT_EQ(ERR_HOME_TIMEOUT, leaveHome());
    EXPECT_TRUE(commandsSent().empty());
    EXPECT_GE(clock.now - start, 25000u);
    EXPECT_LE(clock.now - start, 25000u + 2 * 25);

    // Never leaves: command 1 once, then 176 after the limit.
    forget();
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return true; };
    start = clock.now;
    EXPECT_EQ(ERR_HOME_TIMEOUT, leaveHome());
    EXPECT_EQ(std::vector<uint8_t>({CMD_LEAVE_HOME}), commandsSent());
    EXPECT_GE(clock.now - start, 25000u + 50 + 200);
    EXPECT_LE(clock.now - start, 25000u + 50 + 200 + 5 * 25);
}

TEST_F(BringupTest, HomeWaitLimitBoundary) {
    // With 100 ms per clock read, poll n of the wait comes (n - 1) * 100 ms
    // after its start: poll 250 (24900 ms) is the last one in time, poll 251
    // would come at the limit and is not made.
    clock.step = 100;
    struct Case {
        uint64_t homeAtPoll;
        int result;
    };
    for (const Case &c : {Case{250, 0}, Case{251, ERR_HOME_TIMEOUT}}) {
        SCOPED_TRACE(c.homeAtPoll);
        forget();
        uint64_t homeAt = c.homeAtPoll;
        homeSensor = [homeAt](uint64_t reads, const std::vector<uint8_t> &sent) {
            return sent.empty() ? reads >= homeAt : false;
        };
        EXPECT_EQ(c.result, leaveHome());
        EXPECT_EQ(c.result == 0 ? 1u : 0u, commandsSent().size());
    }
}

TEST_F(BringupTest, CarriageRequestFailureEndsAtOnce) {
    homeSensor = [](uint64_t, const std::vector<uint8_t> &) { return false; };
    failRequestFromNow(2);  // the status read's data request
    EXPECT_EQ(ERR_DEVICE_IO, returnHome());
    EXPECT_TRUE(commandsSent().empty());
}

// ---- save list columns -----------------------------------------------------

TEST_F(BringupTest, ColumnsAreWrittenInListOrderOnce) {
    buildRegisterSaveList();
    RegisterSaveList &list = shared().saveList;
    for (int i = 0; i < SAVE_LIST_LENGTH; ++i) {
        list.entries[i].scanValue = static_cast<uint8_t>(i + 1);
        list.entries[i].idleValue = static_cast<uint8_t>(200 - i);
    }
    struct Case {
        const char *name;
        int (*apply)();
        bool scan;
    };
    for (const Case &c : {Case{"scan", &applyScanRegisters, true}, Case{"idle", &applyIdleRegisters, false}}) {
        SCOPED_TRACE(c.name);
        forget();
        ASSERT_EQ(0, c.apply());
        std::vector<Access> seen = taken();
        ASSERT_EQ(static_cast<size_t>(SAVE_LIST_LENGTH), seen.size());
        for (int i = 0; i < SAVE_LIST_LENGTH; ++i) {
            EXPECT_EQ('w', seen[i].kind);
            EXPECT_EQ(SaveListRegisters[i], seen[i].reg);
            EXPECT_EQ(c.scan ? i + 1 : 200 - i, seen[i].value);
        }
    }
}

TEST_F(BringupTest, ColumnWalkStopsAtTheTerminatorOrAFailure) {
    buildRegisterSaveList();
    RegisterSaveList &list = shared().saveList;

    // A terminator inside the list ends the walk there.
    list.entries[5].reg = SAVE_LIST_END;
    ASSERT_EQ(0, applyScanRegisters());
    EXPECT_EQ(5u, taken().size());
    forget();
    list.entries[0].reg = SAVE_LIST_END;
    ASSERT_EQ(0, applyIdleRegisters());
    EXPECT_TRUE(taken().empty());

    // The first failed write ends it; nothing after it is written.
    buildRegisterSaveList();
    forget();
    failRequestFromNow(2 * 10 + 1);  // the select of the 11th register
    EXPECT_EQ(ERR_DEVICE_IO, applyScanRegisters());
    EXPECT_EQ(10u, taken().size());
}

TEST_F(BringupTest, UnbuiltListWritesNothing) {
    // Never built: no terminator, and entries that look like registers.
    RegisterSaveList &list = shared().saveList;
    for (int i = 0; i < SAVE_LIST_LENGTH; ++i) list.entries[i] = {static_cast<uint8_t>(20 + i), 1, 2};
    list.terminator = 0;
    EXPECT_EQ(0, applyScanRegisters());
    EXPECT_EQ(0, applyIdleRegisters());
    std::memset(&list, 0, sizeof list);
    EXPECT_EQ(0, applyScanRegisters());
    EXPECT_TRUE(taken().empty());
}

// ---- FIFO speed probe ------------------------------------------------------

TEST(FifoSpeed, FromElapsedTime) {
    struct Case {
        uint32_t elapsed;
        uint32_t speed;
    };
    const Case cases[] = {
        {300, 635},      // 655 - 20
        {400, 600},      // 471 raised to the floor
        {10000, 600},    // 19 bytes per ms: under the overhead
        {316, 602},      // 622 - 20
        {317, 600},      // 620 - 20 is exactly the floor
        {0, 196588},     // counted as 1 ms
        {1, 196588},
        {0xFFFFFFFFu, 600},
    };
    for (const Case &c : cases) EXPECT_EQ(c.speed, fifoSpeedFromElapsed(c.elapsed)) << c.elapsed;
}

TEST_F(BringupTest, ProbeReadsThreeBlocksAndTimesThem) {
    struct Case {
        uint32_t step;
        uint32_t speed;
    };
    // Nothing in the probe but its two clock reads touches the clock, so the
    // clock step is the elapsed time.
    for (const Case &c : {Case{300, 635}, Case{400, 600}, Case{10000, 600}, Case{0, 196588}}) {
        SCOPED_TRACE(c.step);
        forget();
        uint64_t levelReads = device.fifoLevelReads;
        uint64_t bytesRead = device.fifoBytesRead;
        shared().scan.fifoSpeed = 1;
        clock.step = c.step;
        ASSERT_EQ(0, probeFifoSpeed());
        clock.step = 1;
        EXPECT_EQ(c.speed, shared().scan.fifoSpeed);
        EXPECT_EQ(3u, device.fifoLevelReads - levelReads);
        EXPECT_EQ(3u * 65536, device.fifoBytesRead - bytesRead);
        EXPECT_EQ(std::vector<uint8_t>({REG_FIFO_LEVEL, REG_FIFO_LEVEL, REG_FIFO_LEVEL}),
                  registersOf(taken(), 'r'));
    }
}

TEST_F(BringupTest, ProbeFailures) {
    shared().scan.fifoSpeed = 777;
    setAllocFailureCountdown(1);
    EXPECT_EQ(ERR_NO_MEMORY, probeFifoSpeed());
    setAllocFailureCountdown(0);
    EXPECT_TRUE(taken().empty());

    // A failure in the second block: the buffer is released (the leak
    // checker sees it) and fifoSpeed stays.
    uint64_t bytesRead = device.fifoBytesRead;
    failRequestFromNow(2 + 5 + 2);  // level read, two chunks, then the next level read's data
    EXPECT_EQ(ERR_DEVICE_IO, probeFifoSpeed());
    EXPECT_EQ(65536u, device.fifoBytesRead - bytesRead);
    EXPECT_EQ(777u, shared().scan.fifoSpeed);
}

// A real measurement: the virtual scanner moves bulk reads at a set rate and
// the probe, on the real clock, finds at most that rate (the bus cannot be
// beaten) and at least the rate of the time this test saw pass around it (a
// busy machine only makes it slower), so no bound depends on the machine.
TEST(FifoSpeedMeasurement, FollowsTheBusRate) {
    for (uint32_t busRate : {4000u, 1000u}) {
        SCOPED_TRACE(busRate);
        sim::VirtualScannerOptions options;
        options.speedFactor = 100;
        options.busRate = busRate;  // 49 ms, then 197 ms for the 196608 bytes
        std::string error;
        sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(nullptr, scanner) << error;
        {
            DeviceDirScope scope(sim::virtualScannerDirectory(scanner));
            ASSERT_TRUE(processAttach());
            ASSERT_EQ(0, wakeScanner());
            const uint32_t before = tickCount();
            ASSERT_EQ(0, probeFifoSpeed());
            const uint32_t around = tickCount() - before;
            const uint32_t speed = shared().scan.fifoSpeed;
            ::testing::Test::RecordProperty("fifoSpeed" + std::to_string(busRate), static_cast<int>(speed));
            EXPECT_LE(speed, busRate);
            EXPECT_GE(speed, fifoSpeedFromElapsed(around));
            processDetach();
        }
        sim::stopVirtualScanner(scanner);
    }
}

}  // namespace
