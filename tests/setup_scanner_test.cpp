// Scan programs run on the virtual scanner: for every resolution class the
// chip, given the scan column, delivers lines of exactly the raw line size
// the geometry expects and moves the carriage by the class's pitch per line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/tick_clock.h"
#include "setup/scan_registers.h"
#include "sim/virtual_scanner.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::SharedClock;
using testing_support::TempDir;

namespace {

struct VirtualRig {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    SharedClock clock;
    sim::VirtualScanner *scanner = nullptr;
    bool ready = false;

    VirtualRig() {
        setTickSource(&SharedClock::tick, &clock);
        sim::VirtualScannerOptions options;
        options.directory = dir.path;
        options.deviceClock = &SharedClock::deviceUs;
        options.deviceClockContext = &clock;
        options.noiseless = true;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        if (scanner == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        if (!processAttach()) return;
        resetSharedScanState();
        shared().scan.originY = 234;
        shared().scan.fifoSpeed = 600;
        // Calibrated: the scan setup does not measure first.
        shared().calibrationArea[0].calibratedCode = 4;
        shared().calibrationArea[1].calibratedCode = 8;
        ready = true;
    }
    ~VirtualRig() {
        processDetach();
        if (scanner) sim::stopVirtualScanner(scanner);
        setTickSource(nullptr, nullptr);
    }
};

ScanParameters request(uint8_t mode, uint8_t bits, uint16_t xdpi, uint16_t ydpi) {
    // One square inch a little below the glass origin.
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    p.left = 300;
    p.top = 300;
    p.width = 300;
    p.height = 300;
    p.pixelsPerLine = xdpi;
    p.lineCount = ydpi;
    p.imageMode = mode;
    p.bitsPerPixel = bits;
    p.halftoneSelect = 1;
    return p;
}

struct ClassCase {
    const char *name;
    uint8_t mode, bits;
    uint16_t xdpi, ydpi;
    uint32_t motorClass;
    bool colour;
};

const ClassCase CLASS_CASES[] = {
    {"preview75", 2, 8, 75, 75, 75, true},
    {"grey100", 2, 8, 100, 100, 100, false},
    {"grey150", 2, 8, 150, 150, 150, false},
    {"grey200", 2, 8, 200, 200, 200, false},
    {"grey300", 2, 8, 300, 300, 300, false},
    {"grey400", 2, 8, 400, 400, 400, false},
    {"grey600", 2, 8, 600, 600, 600, false},
    {"grey600x1200", 2, 8, 600, 1200, 1200, false},
    {"lineArt300", 0, 1, 300, 300, 300, false},
    {"colour300", 4, 24, 300, 300, 300, true},
    {"colour200x400", 4, 24, 200, 400, 400, true},
    {"colour600x1200", 4, 24, 600, 1200, 1200, true},
};

// Test names and failure messages show the case's name.
std::ostream &operator<<(std::ostream &out, const ClassCase &c) { return out << c.name; }

class ScanOnTheChip : public ::testing::TestWithParam<ClassCase> {};

// Lets device time pass until the chip has produced at least `lines` lines
// since its scan command; false when it never does.
bool waitForLines(sim::VirtualScanner *scanner, uint64_t lines) {
    for (int step = 0; step < 5000; ++step) {
        if (sim::virtualLinesProduced(scanner) >= lines) return true;
        delayMs(1);
    }
    return false;
}

TEST_P(ScanOnTheChip, LinesOfTheRawSizeAtTheMotorPitch) {
    const ClassCase &c = GetParam();
    VirtualRig rig;
    ASSERT_TRUE(rig.ready);

    // The chip has just been powered: the setup brings it up fully and
    // marks it initialised.
    EXPECT_EQ(sim::virtualRegister(rig.scanner, 105) & 0x08, 0);
    process().lastError = 0;
    const ScanParameters p = request(c.mode, c.bits, c.xdpi, c.ydpi);
    ASSERT_EQ(SetScanParameter(&p), 1) << "lastError " << process().lastError;
    EXPECT_NE(sim::virtualRegister(rig.scanner, 105) & 0x08, 0);
    const ScanWorkingState &scan = shared().scan;
    ASSERT_EQ(scan.colourMode == 4, c.colour);

    // Written during the setup: register 38 at once, register 88 bit 5.
    EXPECT_EQ(sim::virtualRegister(rig.scanner, 38), c.colour ? 21 : 20);
    EXPECT_NE(sim::virtualRegister(rig.scanner, 88) & 0x20, 0);

    ASSERT_EQ(applyScanRegisters(), 0);
    ASSERT_EQ(resetChip(), 0);
    ASSERT_EQ(writeRegister(REG_COMMAND, CMD_SCAN), 0);

    const uint32_t planes = c.colour ? 3 : 1;
    const uint32_t lineBytes = uint32_t{scan.rawBytesPerLine} * planes;
    ASSERT_TRUE(waitForLines(rig.scanner, 2));
    // Time stands still between these reads: the FIFO holds whole lines.
    const uint64_t produced = sim::virtualLinesProduced(rig.scanner);
    EXPECT_EQ(sim::virtualFifoFill(rig.scanner), produced * lineBytes);

    // Drained through the FIFO port: every plane ends in its zero byte.
    const uint32_t drainLines = 4;
    std::vector<uint8_t> data(drainLines * lineBytes);
    ASSERT_EQ(drainFifo(data.data(), static_cast<uint32_t>(data.size())), 0);
    for (uint32_t plane = 0; plane < drainLines * planes; ++plane) {
        EXPECT_EQ(data[(plane + 1) * scan.rawBytesPerLine - 1], 0) << "plane " << plane;
    }

    // The carriage advances by 1200 / motor class per line.
    const uint64_t lines0 = sim::virtualLinesProduced(rig.scanner);
    const uint32_t y0 = sim::virtualCarriageY(rig.scanner);
    ASSERT_TRUE(waitForLines(rig.scanner, lines0 + 3));
    const uint64_t lines1 = sim::virtualLinesProduced(rig.scanner);
    const uint32_t y1 = sim::virtualCarriageY(rig.scanner);
    EXPECT_EQ(uint64_t{y1 - y0}, (lines1 - lines0) * (1200 / c.motorClass));
    EXPECT_EQ(sim::virtualFifoFill(rig.scanner) % lineBytes, 0u);

    EXPECT_EQ(writeRegister(REG_COMMAND, CMD_STOP), 0);
    scanDecrement();
    process().sessionOpen = 0;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ScanOnTheChip, ::testing::ValuesIn(CLASS_CASES),
                         [](const ::testing::TestParamInfo<ClassCase> &info) { return std::string(info.param.name); });

}  // namespace
