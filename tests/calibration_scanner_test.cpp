// Calibration end to end against the virtual scanner (default scene, read
// noise on, one virtual millisecond per tick read shared by the library and
// the device): the strip found by InitializeScanner, DoCalibration settling
// where the model predicts and filling both records, the records reused in
// another process and by the scan-start check, one-channel calibrations,
// and the failures the model's faults and scenes provoke.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "calibration/calibration.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/host_memory.h"
#include "platform/tick_clock.h"
#include "setup/scan_registers.h"
#include "sim/virtual_scanner.h"
#include "support/peer_process.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::SharedClock;
using testing_support::Peer;
using testing_support::TempDir;

namespace {

// What the model's constants predict (sim/README.md): offsets -8, -8, -9.
const int EXPECTED_OFFSET[3] = {-8, -8, -9};

int signedOffset(uint8_t value) {
    return (value & 0x20) ? -(value & 0x1F) : (value & 0x1F);
}

uint16_t pairOf(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

struct CalibrationRig : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    SharedClock clock;
    sim::VirtualScanner *scanner = nullptr;

    void SetUp() override {
        setTickSource(&SharedClock::tick, &clock);
        sim::VirtualScannerOptions options;
        options.directory = dir.path;
        options.deviceClock = &SharedClock::deviceUs;
        options.deviceClockContext = &clock;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(nullptr, scanner) << error;
        ASSERT_TRUE(processAttach());
    }
    void TearDown() override {
        processDetach();
        if (scanner) sim::stopVirtualScanner(scanner);
        setTickSource(nullptr, nullptr);
    }

    std::vector<sim::TraceEvent> events() { return sim::traceSnapshot(sim::virtualScannerTrace(scanner)); }
    void forget() { sim::traceClear(sim::virtualScannerTrace(scanner)); }
    size_t count(sim::TraceKind kind, uint8_t value = 0xFF) {
        size_t n = 0;
        for (const sim::TraceEvent &event : events())
            if (event.kind == kind && (value == 0xFF || event.value == value)) ++n;
        return n;
    }
    void setFaults(void (*adjust)(sim::ChipFaults &)) {
        sim::ChipFaults faults;
        adjust(faults);
        sim::virtualSetFaults(scanner, faults);
    }

    // Runs an entry point and checks what every call leaves behind.
    int32_t initialise() {
        process().lastError = 0;
        const int32_t result = InitializeScanner();
        EXPECT_EQ(0, shared().busyCount);
        return result;
    }
    int32_t calibrate() {
        process().lastError = 0;
        const int32_t result = DoCalibration(0, 0, 0);
        EXPECT_EQ(0, shared().busyCount);
        return result;
    }
    uint8_t calibrationStatus() {
        uint8_t status = 0xFF;
        EXPECT_EQ(1, GetCalibrationStatus(&status));
        return status;
    }
    CalibrationRecord &record(int index) { return shared().calibrationArea[index]; }

    std::vector<uint8_t> shadingMemory(int channel) {
        std::vector<uint8_t> bytes(SHADING_TABLE_BYTES);
        EXPECT_TRUE(sim::virtualReadMemory(scanner, static_cast<uint8_t>(2 * channel + 1), 0, bytes.data(),
                                           SHADING_TABLE_BYTES));
        return bytes;
    }

    // The white mean the lamp search settled on, measured again as it was
    // measured: the record applied, lit registers, dark subtraction only
    // (register 62 = 16), 20/1200 inch into the strip, one 8-bit line.
    std::vector<int> whiteMeans(uint16_t dpi) {
        presetCalibrationRegisters(dpi);
        EXPECT_EQ(0, ensureCalibration());
        EXPECT_EQ(0, leaveHome());
        EXPECT_EQ(0, setLightRegisters());
        EXPECT_EQ(0, writeRegister(62, 16));
        EXPECT_EQ(0, advanceCarriage(static_cast<uint16_t>(shared().scan.stripOffset + 20)));
        std::vector<uint8_t> line(measurementLineBytes());
        EXPECT_EQ(0, captureLines(line.data(), static_cast<uint32_t>(line.size())));
        EXPECT_EQ(0, returnHome());
        const uint32_t samples = measurementSamples();
        std::vector<int> means;
        for (int c = 0; c < 3; ++c) {
            const uint8_t *plane = line.data() + c * (samples + 1);
            means.push_back(static_cast<int>(std::accumulate(plane, plane + samples, 0u) / samples));
        }
        return means;
    }
};

TEST_F(CalibrationRig, InitializeScannerFindsTheStripAndAdjustsTheLamps) {
    ASSERT_EQ(1, initialise()) << process().lastError;
    EXPECT_EQ(76, shared().scan.stripOffset);
    EXPECT_EQ(306, shared().scan.originY);
    EXPECT_EQ(1, shared().initCount);
    EXPECT_EQ(1, calibrationStatus());
    // Every lamp lit from 23 to a switch-off point the search settled on,
    // in both columns.
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        uint8_t scan[4], idle[4];
        for (int i = 0; i < 4; ++i) {
            scan[i] = scanValueOf(static_cast<uint8_t>(44 + 4 * c + i));
            idle[i] = idleValueOf(static_cast<uint8_t>(44 + 4 * c + i));
        }
        EXPECT_EQ(0, std::memcmp(scan, idle, 4));
        EXPECT_EQ(23, pairOf(scan));
        EXPECT_GT(pairOf(scan + 2), 500);
        EXPECT_LT(pairOf(scan + 2), 2000);
    }
    // The lamps are off and the carriage on its way home at the end.
    EXPECT_EQ(0x3F, sim::virtualRegister(scanner, 44));
}

TEST_F(CalibrationRig, DoCalibrationConvergesAndFillsBothRecords) {
    ASSERT_EQ(1, initialise());
    shared().scan.opticalResolution = 150;
    shared().scan.colourMode = 2;
    forget();
    ASSERT_EQ(1, calibrate()) << process().lastError;
    // Exactly what the runs capture, nothing more: per run six offset lines,
    // the model's three lamp lines, 15 dark and 18 white 16-bit lines; one
    // scan command more for the carriage advance, which reads nothing.
    uint64_t fifoBytes = 0;
    for (const sim::TraceEvent &event : events())
        if (event.kind == sim::TraceKind::FifoRead) fifoBytes += event.count;
    EXPECT_EQ(2u * (6 + 3 + 1 + 1 + 1), count(sim::TraceKind::Command, CMD_SCAN));
    EXPECT_EQ((6 + 3) * 7653u + (6 + 3) * 15303u + 2 * (459450u + 551340u), fifoBytes);
    EXPECT_EQ(150, shared().scan.opticalResolution);
    EXPECT_EQ(2, shared().scan.colourMode);
    EXPECT_EQ(0, calibrationStatus());
    EXPECT_EQ(4, record(0).calibratedCode);
    EXPECT_EQ(8, record(1).calibratedCode);

    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r == 0 ? "calibration4" : "calibration8");
        const uint8_t *values = record(r).registerValues;
        std::printf("[ settled  ] %s: offsets %d %d %d, switch-off points %u %u %u, scale %u\n",
                    r == 0 ? "300 dpi" : "600 dpi", signedOffset(values[12]), signedOffset(values[13]),
                    signedOffset(values[14]), pairOf(values + 2), pairOf(values + 6), pairOf(values + 10),
                    values[18]);
        for (int c = 0; c < 3; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(23, pairOf(values + 4 * c));
            EXPECT_GT(pairOf(values + 4 * c + 2), 500);
            EXPECT_LT(pairOf(values + 4 * c + 2), 2000);
            EXPECT_NEAR(EXPECTED_OFFSET[c], signedOffset(values[12 + c]), 1);
            EXPECT_EQ(1, values[15 + c]);
        }
        EXPECT_GE(values[18], 24);
        EXPECT_LE(values[18], 26);
    }
    // The scan column as the 600 dpi run left it (the preset's values).
    const uint8_t preset600[][2] = {{8, 8},  {9, 24},   {70, 8},  {71, 53}, {72, 0},  {73, 156},
                                    {74, 1}, {75, 110}, {78, 80}, {79, 2},  {82, 0},  {83, 116},
                                    {30, 0}, {31, 75},  {34, 0},  {35, 75}, {36, 20}, {37, 55},
                                    {38, 21}, {41, 2},  {80, 40}, {87, 31}};
    for (const auto &pair : preset600) EXPECT_EQ(pair[1], scanValueOf(pair[0])) << int(pair[0]);
    // The chip holds the 600 dpi tables, the same bytes as the record.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(0, std::memcmp(shadingMemory(c).data(), record(1).shadingTables[c], SHADING_TABLE_BYTES)) << c;

    // Another process finds both records valid.
    Peer peer;
    ASSERT_TRUE(peer.start({"calibration-status"}, dir.path));
    EXPECT_EQ("calibration-status 1 0", peer.line());
    EXPECT_EQ(0, peer.finish());

    // The lamp search left each white at 170 (no channel clips on the model).
    for (uint16_t dpi : {uint16_t{300}, uint16_t{600}}) {
        SCOPED_TRACE(dpi);
        const std::vector<int> means = whiteMeans(dpi);
        std::printf("[ settled  ] %u dpi: white means %d %d %d\n", dpi, means[0], means[1], means[2]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(170, means[c], 3) << "channel " << c;
    }
}

TEST_F(CalibrationRig, StoredRecordIsAppliedWithoutMeasuring) {
    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrate());
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        const uint16_t dpi = r == 0 ? 300 : 600;
        presetCalibrationRegisters(dpi);
        // Scan setup would have left other values in both columns.
        for (int reg = 44; reg <= 62; ++reg) setBothValues(static_cast<uint8_t>(reg), 0x55);
        forget();
        ASSERT_EQ(0, ensureCalibration());
        // No register written, no scan, the three tables loaded.
        EXPECT_EQ(0u, count(sim::TraceKind::Command));
        EXPECT_EQ(0u, count(sim::TraceKind::FifoRead));
        std::vector<uint8_t> loaded;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::MemoryWrite) loaded.push_back(event.memory);
        loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());
        EXPECT_EQ((std::vector<uint8_t>{1, 3, 5}), loaded);
        for (int reg = 0; reg < 96; ++reg) {
            if (reg == 3 || reg == 4 || reg == 5) continue;  // the memory window
            for (const sim::TraceEvent &event : events())
                ASSERT_FALSE(event.kind == sim::TraceKind::RegisterWrite && event.reg == reg) << reg;
        }
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(0, std::memcmp(shadingMemory(c).data(), record(r).shadingTables[c], SHADING_TABLE_BYTES));
        for (int i = 0; i < RECORD_REGISTER_COUNT; ++i) {
            EXPECT_EQ(record(r).registerValues[i], scanValueOf(static_cast<uint8_t>(44 + i)));
            EXPECT_EQ(record(r).registerValues[i], idleValueOf(static_cast<uint8_t>(44 + i)));
        }
        EXPECT_EQ(r == 0 ? 4 : 8, idleValueOf(8));
    }
}

// Through StartScan: a colour scan with a valid record measures nothing (its
// own scan command is the only one), a grey scan measures every time.
TEST_F(CalibrationRig, ScanStartAppliesTheRecordOrMeasures) {
    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrate());
    struct Case {
        const char *name;
        uint8_t mode, bits;
        bool measures;
    } cases[] = {{"colour", 4, 24, false}, {"grey", 2, 8, true}, {"colour again", 4, 24, false},
                 {"grey again", 2, 8, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScanParameters request;
        ASSERT_EQ(1, ResetScanner(&request));
        request.scanFlags = 0;
        request.imageMode = c.mode;
        request.bitsPerPixel = c.bits;
        request.width = request.height = 300;
        request.pixelsPerLine = request.lineCount = 300;
        ASSERT_EQ(1, SetScanParameter(&request)) << process().lastError;
        forget();
        ASSERT_EQ(1, StartScan()) << process().lastError;
        const size_t scans = count(sim::TraceKind::Command, CMD_SCAN);
        ASSERT_EQ(1, StopScan());
        if (c.measures) {
            EXPECT_GE(scans, 1u + 6 + 1 + 1 + 1 + 1);  // offsets, dark, advance, lamps, white, the scan
        } else {
            EXPECT_EQ(1u, scans);
        }
        EXPECT_EQ(0, calibrationStatus());
        EXPECT_EQ(0, shared().busyCount);
    }
}

TEST_F(CalibrationRig, OneChannelScansCalibrateEveryTimeAtTheirResolution) {
    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrate());
    std::vector<uint8_t> stored(sizeof shared().calibrationArea);
    std::memcpy(stored.data(), shared().calibrationArea, stored.size());
    const std::vector<uint8_t> colourTable0 = shadingMemory(0);

    ScanParameters request;
    ASSERT_EQ(1, ResetScanner(&request));
    request.imageMode = 2;
    request.bitsPerPixel = 8;
    request.pixelsPerLine = 300;
    request.lineCount = 300;
    request.scanFlags = 0;
    ASSERT_EQ(1, SetScanParameter(&request)) << process().lastError;
    ASSERT_EQ(2, shared().scan.shadingBank);
    const uint16_t resolution = shared().scan.opticalResolution;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        forget();
        busyIncrement();
        ASSERT_EQ(0, ensureCalibration());
        busyDecrement();
        EXPECT_EQ(resolution, shared().scan.opticalResolution);
        // Measured again: the offset search, the captures, the lamp search.
        EXPECT_GE(count(sim::TraceKind::Command, CMD_SCAN), 6u + 2u + 3u);
        // One lookup table (bank 2, memory 4) and one shading table (memory
        // 5, dark-only, then final).
        std::vector<uint8_t> written;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::MemoryWrite) written.push_back(event.memory);
        written.erase(std::unique(written.begin(), written.end()), written.end());
        EXPECT_EQ((std::vector<uint8_t>{4, 5}), written);
        // Nothing stored, the colour tables of channel 0 untouched.
        EXPECT_EQ(0, std::memcmp(stored.data(), shared().calibrationArea, stored.size()));
        EXPECT_EQ(colourTable0, shadingMemory(0));
        // Only the green lamp group is lit and only register 58 was searched.
        const uint8_t darkGroup[4] = {63, 255, 0, 1};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(darkGroup[i], scanValueOf(static_cast<uint8_t>(44 + i)));
            EXPECT_EQ(darkGroup[i], scanValueOf(static_cast<uint8_t>(52 + i)));
        }
        EXPECT_EQ(0, scanValueOf(48));
        EXPECT_EQ(23, scanValueOf(49));
        EXPECT_EQ(0, scanValueOf(56));
        EXPECT_EQ(0, scanValueOf(57));
        EXPECT_NEAR(EXPECTED_OFFSET[2], signedOffset(scanValueOf(58)), 1);
    }
    process().sessionOpen = 0;
    scanDecrement();
}

TEST_F(CalibrationRig, CalibrationNeededIsMeasuredBeforeTheScanSetup) {
    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrationStatus());
    ScanParameters request;
    ASSERT_EQ(1, ResetScanner(&request));
    request.scanFlags = 0;
    ASSERT_EQ(1, SetScanParameter(&request)) << process().lastError;
    EXPECT_EQ(0, calibrationStatus());
    EXPECT_EQ(1u, process().sessionOpen);
    process().sessionOpen = 0;
    scanDecrement();

    // A failed calibration fails the setup with its code; no session.
    record(1).calibratedCode = 0;
    setFaults([](sim::ChipFaults &f) { f.stuckLamp = 1; });
    process().lastError = 0;
    EXPECT_EQ(0, SetScanParameter(&request));
    EXPECT_EQ(static_cast<uint32_t>(ERR_LAMP_ADJUST), process().lastError);
    EXPECT_EQ(0u, process().sessionOpen);
    EXPECT_EQ(0, shared().scanCount);
    EXPECT_EQ(0, shared().busyCount);
}

TEST_F(CalibrationRig, NoStripFailsTheInitialisationUntilTheStripIsSeen) {
    sim::virtualPowerCycle(scanner);
    setFaults([](sim::ChipFaults &f) { f.noStrip = true; });
    EXPECT_EQ(0, initialise());
    EXPECT_EQ(static_cast<uint32_t>(ERR_STRIP_NOT_FOUND), process().lastError);
    EXPECT_EQ(0, shared().scan.stripOffset);
    EXPECT_EQ(0, shared().scan.originY);
    EXPECT_EQ(0, shared().initCount);
    EXPECT_EQ(0, sim::virtualRegister(scanner, REG_INIT_MARKER) & INIT_MARKER_BIT);
    EXPECT_EQ(1, calibrationStatus());

    // The next call takes the full path again and finds it.
    setFaults([](sim::ChipFaults &) {});
    forget();
    EXPECT_EQ(1, initialise());
    EXPECT_EQ(76, shared().scan.stripOffset);
    EXPECT_GT(count(sim::TraceKind::RegisterWrite), 88u);  // the whole register image
}

TEST_F(CalibrationRig, AFailedInitialisationIsReportedWithItsOwnCause) {
    ScanParameters request;
    ASSERT_EQ(1, ResetScanner(&request));
    request.scanFlags = 0;
    struct Case {
        const char *name;
        void (*fault)(sim::ChipFaults &, uint64_t requestsSoFar);
        uint32_t code;
    } cases[] = {
        // A request of the bring-up fails, before any measurement (first:
        // the trace still counts every request since the scanner started).
        {"failed request", [](sim::ChipFaults &f, uint64_t n) { f.failRequest = n + 40; }, ERR_DEVICE_IO},
        // The lamp search at home fails: the strip search never runs.
        {"stuck lamp", [](sim::ChipFaults &f, uint64_t) { f.stuckLamp = 1; }, ERR_LAMP_ADJUST},
        // The strip search runs and finds nothing: that alone is 177.
        {"no strip", [](sim::ChipFaults &f, uint64_t) { f.noStrip = true; }, ERR_STRIP_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::virtualPowerCycle(scanner);
        uint64_t requests = 0;
        for (const sim::TraceEvent &event : events())
            if (event.kind == sim::TraceKind::Request) ++requests;
        sim::ChipFaults faults;
        c.fault(faults, requests);
        sim::virtualSetFaults(scanner, faults);
        EXPECT_EQ(0, initialise());
        EXPECT_EQ(c.code, process().lastError);
        ASSERT_EQ(0, shared().scan.stripOffset);
        // The scanner is healthy again; what is missing is still the
        // strip, and the calls that need it say why it was not found.
        setFaults([](sim::ChipFaults &) {});
        forget();
        EXPECT_EQ(0, calibrate());
        EXPECT_EQ(c.code, process().lastError);
        process().lastError = 0;
        EXPECT_EQ(0, SetScanParameter(&request));
        EXPECT_EQ(c.code, process().lastError);
        EXPECT_EQ(0u, process().sessionOpen);
        EXPECT_EQ(0, shared().scanCount);
        EXPECT_EQ(0, shared().busyCount);
        // Nothing was measured for either call.
        EXPECT_EQ(0u, count(sim::TraceKind::Command, 3));
    }
    // A successful initialisation clears the cause.
    EXPECT_EQ(1, initialise());
    EXPECT_EQ(0u, shared().initFailure);
    EXPECT_EQ(1, calibrate());
}

TEST_F(CalibrationRig, LightFaultsFailTheCalibrationAndLeaveTheRecordsAsTheRunLeftThem) {
    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrate());
    struct Case {
        const char *name;
        void (*fault)(sim::ChipFaults &);
        uint32_t code;
    } cases[] = {
        // A lamp lit whatever its timing stays too bright however short it is.
        {"stuck lamp", [](sim::ChipFaults &f) { f.stuckLamp = 2; }, ERR_LAMP_ADJUST},
        // A lamp that gives no light: the search keeps raising it, the white
        // stays at the dark level.
        {"dead lamp", [](sim::ChipFaults &f) { f.deadLamp = 0; }, ERR_WHITE_ZERO},
        // One pixel that reads 0 lit or not.
        {"dead pixel", [](sim::ChipFaults &f) { f.deadPixel = 1000; }, ERR_WHITE_ZERO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        record(1).calibratedCode = 8;
        setFaults(c.fault);
        shared().scan.opticalResolution = 75;
        shared().scan.colourMode = 0;
        EXPECT_EQ(0, calibrate());
        EXPECT_EQ(c.code, process().lastError);
        EXPECT_EQ(75, shared().scan.opticalResolution);
        EXPECT_EQ(0, shared().scan.colourMode);
        // The 300 dpi run failed: its record invalid, the other one as it was.
        EXPECT_EQ(0, record(0).calibratedCode);
        EXPECT_EQ(8, record(1).calibratedCode);
        EXPECT_EQ(1, calibrationStatus());
        if (c.code == ERR_WHITE_ZERO) {
            // The dark-only tables stay in the chip, scale 16.
            EXPECT_EQ(16, sim::virtualRegister(scanner, 62));
            for (int ch = 0; ch < 3; ++ch) {
                const std::vector<uint8_t> table = shadingMemory(ch);
                for (uint32_t i = 0; i < SHADING_PIXELS; ++i)
                    ASSERT_EQ(0, pairOf(&table[2 * i]) & 0x3FF) << "channel " << ch << " pixel " << i;
            }
        }
        setFaults([](sim::ChipFaults &) {});
        ASSERT_EQ(0, returnHome());
    }
    // Healthy again.
    EXPECT_EQ(1, calibrate());
    EXPECT_EQ(0, calibrationStatus());
}

TEST_F(CalibrationRig, FailureInThe600DpiRunKeepsThe300DpiRecord) {
    ASSERT_EQ(1, initialise());
    // A healthy run counts the requests; the same run failed near its end.
    uint64_t before = 0;
    for (const sim::TraceEvent &event : events())
        if (event.kind == sim::TraceKind::Request) ++before;
    ASSERT_EQ(1, calibrate());
    uint64_t total = 0;
    for (const sim::TraceEvent &event : events())
        if (event.kind == sim::TraceKind::Request) ++total;
    sim::ChipFaults faults;
    faults.failRequest = total + (total - before) - 200;
    sim::virtualSetFaults(scanner, faults);
    EXPECT_EQ(0, calibrate());
    EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), process().lastError);
    EXPECT_EQ(4, record(0).calibratedCode);
    EXPECT_EQ(0, record(1).calibratedCode);
}

TEST_F(CalibrationRig, RefusedOrShortOfMemory) {
    // Before any initialisation: no strip search ran, so nothing can be
    // measured (and nothing is reported as calibrated); the call is out of
    // order.
    forget();
    EXPECT_EQ(0, calibrate());
    EXPECT_EQ(static_cast<uint32_t>(ERR_BAD_PARAMETERS), process().lastError);
    EXPECT_EQ(0u, count(sim::TraceKind::RegisterWrite));
    EXPECT_EQ(1, calibrationStatus());

    ASSERT_EQ(1, initialise());
    ASSERT_EQ(1, calibrate());
    // Another process's scan session: refused at once, nothing changed.
    {
        // The device's time moves only with this process's clock: the
        // carriage is brought home first so that the peer need not wait.
        ASSERT_EQ(0, returnHome());
        Peer peer;
        ASSERT_TRUE(peer.start({"setscan", "wait"}, dir.path));
        ASSERT_EQ("setscan 1 0", peer.line());
        forget();
        const uint32_t start = clock.ms.load();
        EXPECT_EQ(0, calibrate());
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), process().lastError);
        EXPECT_LT(clock.ms.load() - start, 10u);  // no wait for a session
        EXPECT_EQ(0u, events().size());
        EXPECT_EQ(0, calibrationStatus());
        EXPECT_EQ(0, peer.finish());
    }

    // Every allocation of a run failing in turn: 152, the buffers freed
    // (the sanitizer build checks), the record of the run invalid.
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        setAllocFailureCountdown(n);
        const int32_t result = calibrate();
        const uint32_t counted = setAllocFailureCountdown(0);
        if (counted < n) {
            EXPECT_EQ(1, result);
            break;
        }
        EXPECT_EQ(0, result);
        EXPECT_EQ(static_cast<uint32_t>(ERR_NO_MEMORY), process().lastError);
        EXPECT_EQ(1, calibrationStatus());
        ASSERT_EQ(0, returnHome());
        ASSERT_LT(n, 100u);
    }
}

}  // namespace
