// The scan program of the letter-size reference scans and of the grey 75 dpi
// preview, value by value: geometry, line timing, speed code and every scan
// register, computed against a scripted warm scanner at home.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "do418z.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/test_support.h"
#include "support/warm_scanner.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;
using testing_support::WarmScanner;

namespace {


// The session a successful SetScanParameter leaves open, closed the way
// StopScan closes it.
void closeSession() {
    scanDecrement();
    process().sessionOpen = 0;
}

uint8_t scanColumn(uint8_t reg) {
    uint8_t value = 0xEE;
    EXPECT_TRUE(findScanValue(reg, &value)) << "register " << int(reg);
    return value;
}

struct WorkedCase {
    const char *name;
    uint8_t imageMode;
    uint8_t bitsPerPixel;
    uint16_t pixelsPerLine;
    uint16_t lineCount;
    // geometry
    uint16_t colourMode;
    uint16_t colourReduce;
    uint32_t previewScan;
    uint16_t opticalResolution;
    uint16_t rawBytesPerLine;
    uint16_t leadLines;
    uint16_t rawLines;
    uint16_t outBytesPerLine;
    // timing and speed
    uint16_t linePeriod;
    uint16_t stepPeriod;
    uint16_t stepPhase;
    uint32_t z;
    uint32_t motorClass;
    // scan column
    uint8_t r8, r9, r38, r41, r70, r71, r72, r73, r74, r75, r78, r80, r82, r83, r87;
};

// 600 dpi over the letter-size area means 5100 pixels and 6600 lines; the
// preview asks 638 x 825 so that both requested resolutions come out at 75.
// It reads from where the carriage left home and drops the lines up to the
// area's first line: (234 + 40 - 2) / 16 = 17 of them, x 3 planes.
const WorkedCase WORKED_CASES[] = {
    {"grey300", 2, 8, 2550, 3300, 2, 0, 0, 300, 2551, 10, 3310, 2550,
     5604, 350, 2860, 5, 300, 4, 26, 20, 3, 1, 94, 1, 4, 0, 220, 92, 40, 11, 44, 31},
    {"colour300", 4, 24, 2550, 3300, 4, 0, 0, 300, 2551, 30, 9930, 7650,
     16812, 1050, 8580, 5, 300, 4, 26, 21, 2, 4, 26, 1, 4, 0, 234, 87, 40, 33, 132, 31},
    {"grey600", 2, 8, 5100, 6600, 2, 0, 0, 600, 5101, 20, 6620, 5100,
     5604, 700, 116, 10, 600, 8, 24, 20, 3, 2, 188, 0, 156, 0, 220, 90, 40, 0, 116, 31},
    {"colour600", 4, 24, 5100, 6600, 4, 0, 0, 600, 5101, 60, 19860, 15300,
     16812, 2101, 116, 10, 600, 8, 24, 21, 2, 8, 53, 0, 156, 0, 234, 80, 40, 0, 116, 31},
    {"lineart300", 0, 1, 2550, 3300, 0, 0, 0, 300, 319, 10, 3310, 318,
     5604, 350, 2860, 5, 300, 4, 2, 20, 3, 1, 94, 1, 4, 0, 220, 94, 40, 11, 44, 31},
    {"greyPreview75", 2, 8, 638, 825, 4, 1, 1, 75, 638, 51, 2526, 1914,
     16812, 262, 14760, 5, 75, 4, 30, 21, 2, 1, 6, 1, 6, 0, 0, 93, 0, 57, 168, 63},
};

// Test names and failure messages show the case's name.
std::ostream &operator<<(std::ostream &out, const WorkedCase &c) { return out << c.name; }

class WorkedValues : public ::testing::TestWithParam<WorkedCase> {};

TEST_P(WorkedValues, GeometryTimingAndScanColumn) {
    const WorkedCase &c = GetParam();
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);

    ScanParameters request;
    std::memset(&request, 0, sizeof request);
    ASSERT_EQ(ResetScanner(&request), 1);
    request.scanFlags = 0;
    request.imageMode = c.imageMode;
    request.bitsPerPixel = c.bitsPerPixel;
    request.pixelsPerLine = c.pixelsPerLine;
    request.lineCount = c.lineCount;
    ASSERT_EQ(SetScanParameter(&request), 1) << "lastError " << process().lastError;

    const ScanWorkingState &scan = shared().scan;
    EXPECT_EQ(scan.colourMode, c.colourMode);
    EXPECT_EQ(scan.colourReduce, c.colourReduce);
    EXPECT_EQ(scan.previewScan, c.previewScan);
    EXPECT_EQ(scan.longScan, 0u);
    EXPECT_EQ(scan.halftoneMode, 0);
    EXPECT_EQ(scan.opticalResolution, c.opticalResolution);
    EXPECT_EQ(scan.rawBytesPerLine, c.rawBytesPerLine);
    EXPECT_EQ(scan.leadLines, c.leadLines);
    EXPECT_EQ(scan.rawLines, c.rawLines);
    EXPECT_EQ(scan.rawTotalBytes, uint32_t{c.rawLines} * c.rawBytesPerLine);
    EXPECT_EQ(scan.rawBytesLeft, scan.rawTotalBytes);
    EXPECT_EQ(scan.outBytesPerLine, c.outBytesPerLine);
    EXPECT_EQ(scan.outLines, c.lineCount);
    EXPECT_EQ(scan.cropActive, 0u);
    EXPECT_EQ(scan.shadingBank, 2);
    EXPECT_EQ(scan.blockBytes, 0x100000u);
    EXPECT_EQ(shared().requestedBlockBytes, 0u);
    EXPECT_EQ(scan.scanDepth, c.colourMode == 4 ? 8 : c.bitsPerPixel);

    // The timing as the chip will see it: the shadow now holds registers 38
    // and 80 of this scan.
    EXPECT_EQ(shared().registerShadow[38], c.r38);
    EXPECT_EQ(shared().registerShadow[80], c.r80);
    LineTiming timing{};
    computeLineTiming(c.motorClass, &timing.stepPeriod, &timing.stepPhase, &timing.linePeriod);
    EXPECT_EQ(timing.linePeriod, c.linePeriod);
    EXPECT_EQ(timing.stepPeriod, c.stepPeriod);
    EXPECT_EQ(timing.stepPhase, c.stepPhase);
    const uint32_t lineBytes = c.colourMode == 4 ? 3u * c.rawBytesPerLine : c.rawBytesPerLine;
    EXPECT_EQ(transferBound(lineBytes, c.opticalResolution, c.motorClass, timing.stepPeriod, 600), c.z);

    const struct {
        uint8_t reg;
        uint8_t value;
    } expected[] = {
        {8, c.r8},   {9, c.r9},   {30, 0},     {31, 75},    {34, 0},     {35, 75},
        {36, 20},    {37, 55},    {38, c.r38}, {41, c.r41}, {56, 0},     {57, 0},
        {58, 0},     {59, 1},     {60, 1},     {61, 1},     {62, 0},     {70, c.r70},
        {71, c.r71}, {72, c.r72}, {73, c.r73}, {74, c.r74}, {75, c.r75}, {78, c.r78},
        {79, 2},     {80, c.r80}, {82, c.r82}, {83, c.r83}, {87, c.r87},
    };
    for (const auto &e : expected) EXPECT_EQ(scanColumn(e.reg), e.value) << "register " << int(e.reg);
    // Lamp groups: colour lights all three, one channel only the second.
    const bool colour = c.colourMode == 4;
    const uint8_t lit[4] = {3, 255, 0, 1};
    const uint8_t dark[4] = {63, 255, 0, 0};
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(scanColumn(44 + i), colour ? lit[i] : dark[i]);
        EXPECT_EQ(scanColumn(48 + i), lit[i]);
        EXPECT_EQ(scanColumn(52 + i), colour ? lit[i] : dark[i]);
    }

    // Written to the chip during the setup: register 38 at once, register 88
    // with bit 5 set (it was 0 on the scripted chip).
    EXPECT_EQ(scanner.chipRegister(38), c.r38);
    EXPECT_EQ(scanner.chipRegister(88), 0x20);
    // The session is open and the busy count is back.
    EXPECT_EQ(scanValue(), 1);
    EXPECT_EQ(process().sessionOpen, 1u);
    EXPECT_EQ(busyValue(), 0);
    closeSession();
}

INSTANTIATE_TEST_SUITE_P(LetterSize, WorkedValues, ::testing::ValuesIn(WORKED_CASES),
                         [](const ::testing::TestParamInfo<WorkedCase> &info) { return std::string(info.param.name); });

// The speed code's mode rules and bounds away from the reference scans.
TEST(SpeedCode, ModeRulesAndBounds) {
    struct Case {
        uint16_t code, colourMode;
        uint32_t optical, motor;
        uint16_t expected;
    } cases[] = {
        {4, 4, 300, 300, 4}, {3, 4, 300, 300, 4},   {5, 4, 600, 600, 8},  {12, 4, 75, 75, 8},
        {4, 2, 150, 150, 10}, {4, 0, 150, 150, 10}, {4, 3, 150, 150, 4},  {4, 2, 150, 300, 4},
        {5, 2, 600, 600, 7}, {6, 2, 600, 300, 8},   {5, 0, 600, 600, 5},  {5, 2, 300, 300, 5},
        {9, 5, 600, 600, 9},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(speedCodeForMode(c.code, c.colourMode, c.optical, c.motor), c.expected)
            << c.code << " mode " << c.colourMode << " " << c.optical << "/" << c.motor;
    }
}

TEST(SpeedPeriodAndBuffer, FromTheScanColumnAndTheRawSize) {
    ScanWorkingState saved = shared().scan;
    resetSharedScanState();
    const struct {
        uint8_t code;
        uint16_t period;
    } periods[] = {{4, 260}, {8, 156}, {10, 130}, {0, 782}};
    for (const auto &p : periods) {
        ASSERT_TRUE(setScanValue(8, p.code));
        EXPECT_EQ(computeSpeedPeriod(), p.period);
    }
    // A scan smaller than the chip buffer less two blocks takes its own size
    // in KiB plus one, at least 3.
    EXPECT_EQ(bufferBlocks(2551, 0), 3);
    EXPECT_EQ(bufferBlocks(2551, 1000), 3);
    EXPECT_EQ(bufferBlocks(2551, 10 * 1024), 11);
    EXPECT_EQ(bufferBlocks(2551, 91 * 1024 - 1), 91);
    EXPECT_EQ(bufferBlocks(2551, 91 * 1024), 92);
    EXPECT_EQ(bufferBlocks(15303, 100000000), 80);
    shared().scan = saved;
}

// Zero divisors from a shadow that was never programmed stay defined.
TEST(LineTiming, UnprogrammedShadowDividesByNothing) {
    SharedState &state = shared();
    uint8_t savedShadow[REGISTER_IMAGE_SIZE];
    std::memcpy(savedShadow, state.registerShadow, sizeof savedShadow);
    std::memset(state.registerShadow, 0, sizeof state.registerShadow);
    uint16_t step = 1, phase = 1, line = 1;
    computeLineTiming(300, &step, &phase, &line);
    EXPECT_EQ(step, 0);
    // A zero period counts as the shortest one: the slowest bound.
    const uint16_t savedMode = state.scan.colourMode;
    state.scan.colourMode = 4;
    EXPECT_EQ(computeSpeedCode(300, 3, 0, 0), 63);
    state.scan.colourMode = 2;
    EXPECT_EQ(computeSpeedCode(300, 3, 0, 0), 33599);
    state.scan.colourMode = savedMode;
    EXPECT_EQ(transferBound(1000, 300, 300, 0, 0), 0u);
    // T = 0 + ((0 - 4 - 0) / 4) * K with w = 4 (register 38 = 0), V3 = 4:
    // K = 1 gives D = 4 - 1 = 3; K = 4 gives D = 0, no period and no phase.
    state.registerShadow[27] = 4;
    state.registerShadow[38] = 0;
    state.registerShadow[26] = 2;
    computeLineTiming(300, &step, &phase, &line);
    EXPECT_EQ(line, 3);
    state.registerShadow[26] = 8;
    computeLineTiming(300, &step, &phase, &line);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(phase, 0);
    EXPECT_EQ(step, 0);
    std::memcpy(state.registerShadow, savedShadow, sizeof savedShadow);
}

}  // namespace
