// The fault sweep: each entry point, run against the virtual scanner, has
// every one of its requests failed in turn (status 0) and, in another round,
// its connection dropped at that request (the longest calls: at a sample of
// their requests, and under the sanitizers a sample throughout). Every run must end with the call's
// result and code for that fault (or success where the fault never fired),
// the busy and session counters consistent, no leak (the sanitizer build
// runs this too), and afterwards a reconnected library must initialise the
// healthy scanner again. Each sweep prints how many runs it made and what
// they ended with.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "do418z.h"
#include "link/bridge.h"
#include "platform/tick_clock.h"
#include "sim/virtual_scanner.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers every request of a call is still swept, but only
// every few indexes (and always the first and the last few): the full sweep
// there would take many minutes.
constexpr uint64_t SAMPLE_STRIDE = 7;
// DoCalibration's requests, a sample of about this many of them.
constexpr uint64_t CALIBRATION_SAMPLE = 60;
#else
constexpr uint64_t SAMPLE_STRIDE = 1;
constexpr uint64_t CALIBRATION_SAMPLE = 0;  // every request
#endif
constexpr uint64_t SWEEP_LIMIT = 20000;  // a call that never stops meeting its fault
// A dropped connection costs a reload of the library and a full bring-up
// per run (the shared state goes with its last process), twice or more what
// a failed request's run costs: calls of a thousand requests and more have
// every request failed but a sample of about this many dropped.
constexpr uint64_t DROP_SAMPLE = 150;

// One time base for the library and the device: every tick read advances it
// by a millisecond and the chip runs on the same milliseconds, so a call
// makes the same requests every time and long limits pass without waiting.
// With a scale, every real millisecond adds that many more: the data path's
// sleeping waits (100 and 200 ms steps) then cover their 25000 ms limits in
// a fraction of a second, at the price of request counts that vary a little.
struct SweepClock {
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> scale{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    uint64_t ms() const {
        uint64_t real = 0;
        if (scale != 0) {
            auto elapsed = std::chrono::steady_clock::now() - start;
            real = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) * scale;
        }
        return 1000 + reads.load() + real;
    }
    static uint32_t tick(void *context) {
        auto *clock = static_cast<SweepClock *>(context);
        clock->reads.fetch_add(1);
        return static_cast<uint32_t>(clock->ms());
    }
    static uint64_t deviceUs(void *context) { return static_cast<SweepClock *>(context)->ms() * 1000; }
};

enum class Fault { Fail, Drop };

// The sample size of a call's sweep (0: every request) for a fault.
uint64_t sampleFor(uint64_t sample, Fault fault) {
    if (fault != Fault::Drop) return sample;
    return sample == 0 ? DROP_SAMPLE : std::min(sample, DROP_SAMPLE);
}

const char *faultName(Fault fault) { return fault == Fault::Fail ? "fail" : "drop"; }

// What one run of a call left behind.
struct Outcome {
    int32_t result = 0;
    uint32_t code = 0;
    bool fired = false;
};

// One call under test: how to bring the scanner to the state before it, the
// call itself, what must hold after a run (fired or not), and how to undo
// what a successful run left open.
struct SweptCall {
    std::string name;
    std::function<void()> prepare;
    std::function<int32_t()> call;
    std::function<void(const Outcome &, Fault)> check;
    std::function<void()> finish;
    // Non-zero: sample about this many request indexes (always the first
    // and the last few), for a call too long to sweep at every request.
    uint64_t sampledRuns = 0;
};

// ---- calibration and the whole scan -----------------------------------------

// The grey steps of the test chart (eleven half-inch steps from black to
// white, 1 to 6.5 inch across, 1 to 1.75 inch down), in colour at 100 dpi:
// 550 pixels by 50 lines, each step 50 pixels wide.
ScanParameters greySteps() {
    ScanParameters p;
    ResetScanner(&p);
    p.scanFlags = 0;
    p.left = 300;
    p.top = 330;
    p.width = 1650;
    p.height = 150;
    p.pixelsPerLine = 550;
    p.lineCount = 50;
    p.imageMode = 4;
    p.bitsPerPixel = 24;
    return p;
}

constexpr uint32_t READ_PIECE = 10000;  // not a whole number of lines

// StartScan, ReadScan to the end of the image, StopScan. 1 when all three
// succeeded; on a failure the scan is stopped and lastError holds the code
// of the call that failed.
int32_t wholeScan(std::vector<uint8_t> *image) {
    const uint32_t total = uint32_t{shared().scan.outBytesPerLine} * shared().scan.outLines;
    image->clear();
    if (StartScan() != 1) return 0;
    image->assign(total, 0);
    for (uint32_t at = 0; at < total;) {
        const uint32_t piece = std::min(READ_PIECE, total - at);
        if (ReadScan(0, image->data() + at, piece) != 1) {
            const uint32_t code = process().lastError;
            StopScan();
            process().lastError = code;
            return 0;
        }
        at += piece;
    }
    return StopScan();
}


struct FaultSweep : ::testing::TestWithParam<Fault> {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    SweepClock clock;
    sim::VirtualScanner *scanner = nullptr;
    uint64_t requestsSeen = 0;
    std::vector<uint8_t> referenceImage;  // the first scan of the grey steps

    void SetUp() override {
        setTickSource(&SweepClock::tick, &clock);
        sim::VirtualScannerOptions options;
        options.directory = dir.path;
        options.deviceClock = &SweepClock::deviceUs;
        options.deviceClockContext = &clock;
        // The same image from every healthy scan.
        options.noiseless = true;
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

    // Requests the server has received so far, all connections (the
    // numbering its faults use). The trace is emptied as it is counted.
    uint64_t requests() {
        sim::Trace &trace = sim::virtualScannerTrace(scanner);
        for (const sim::TraceEvent &event : sim::traceSnapshot(trace))
            if (event.kind == sim::TraceKind::Request) ++requestsSeen;
        sim::traceClear(trace);
        return requestsSeen;
    }

    void setFault(Fault fault, uint64_t request) {
        sim::ChipFaults faults;
        (fault == Fault::Fail ? faults.failRequest : faults.dropAtRequest) = request;
        sim::virtualSetFaults(scanner, faults);
    }

    // A library whose connection was dropped stays without a device until
    // it is loaded again.
    void reload() {
        processDetach();
        ASSERT_TRUE(processAttach());
    }

    bool markerSet() { return (sim::virtualRegister(scanner, REG_INIT_MARKER) & INIT_MARKER_BIT) != 0; }

    // The carriage sent away from home, as a scan leaves it.
    void carriageAway() {
        ASSERT_EQ(0, writeRegister(REG_COMMAND, CMD_LEAVE_HOME));
        for (int i = 0; i < 100000 && (sim::virtualRegister(scanner, REG_STATUS) & STATUS_HOME); ++i) tickCount();
        ASSERT_EQ(0, sim::virtualRegister(scanner, REG_STATUS) & STATUS_HOME);
    }

    // The healthy scanner answers a fresh initialisation.
    void expectRecovers() {
        process().lastError = 0;
        EXPECT_EQ(1, InitializeScanner()) << "code " << process().lastError;
        EXPECT_EQ(0, shared().busyCount);
    }

    // The healthy scanner delivers the grey steps with the same bytes as the
    // first time.
    void expectScanRecovers() {
        SCOPED_TRACE("scan of the grey steps");
        const ScanParameters request = greySteps();
        // Measured for real: a sweep may have marked the records valid
        // without measuring.
        shared().calibrationArea[0].calibratedCode = 0;
        shared().calibrationArea[1].calibratedCode = 0;
        process().lastError = 0;
        ASSERT_EQ(1, SetScanParameter(&request)) << "code " << process().lastError;
        std::vector<uint8_t> image;
        ASSERT_EQ(1, wholeScan(&image)) << "code " << process().lastError;
        if (referenceImage.empty()) referenceImage = image;
        EXPECT_TRUE(image == referenceImage);
    }

    // Runs the call once healthy to count its requests, then once per
    // request index k with the fault at k (every k, or a sample under the
    // sanitizers), until a run in which the fault no longer fires.
    void sweep(const SweptCall &swept, Fault fault) {
        SCOPED_TRACE(swept.name + ", " + faultName(fault));
        swept.prepare();
        const uint64_t before = requests();
        process().lastError = 0;
        ASSERT_EQ(1, swept.call()) << "healthy run: code " << process().lastError;
        const uint64_t healthy = requests() - before;
        swept.finish();
        ASSERT_GT(healthy, 0u);

        std::map<std::string, uint64_t> outcomes;
        uint64_t runs = 0;
        const uint64_t stride =
            swept.sampledRuns ? std::max<uint64_t>(1, healthy / swept.sampledRuns) : SAMPLE_STRIDE;
        for (uint64_t k = 1; k < SWEEP_LIMIT; ++k) {
            const bool last = k + 3 >= healthy;
            if (stride > 1 && k > 3 && !last && k % stride != 0) continue;
            SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(healthy));
            swept.prepare();
            if (HasFatalFailure()) return;
            const uint64_t target = requests() + k;
            setFault(fault, target);
            process().lastError = 0;
            Outcome outcome;
            outcome.result = swept.call();
            outcome.code = process().lastError;
            outcome.fired = requests() >= target;
            sim::virtualSetFaults(scanner, sim::ChipFaults{});
            ++runs;
            ++outcomes[std::string(outcome.fired ? "fault met: " : "fault not met: ") +
                       (outcome.result == 1 ? "success" : "code " + std::to_string(outcome.code))];

            EXPECT_EQ(0, shared().busyCount);
            EXPECT_EQ(process().sessionOpen != 0 ? 1 : 0, shared().scanCount);
            swept.check(outcome, fault);
            if (outcome.result == 1) swept.finish();
            if (fault == Fault::Drop && outcome.fired) {
                // No reconnection behind the caller's back: the next call
                // fails the same way until the library is loaded again.
                process().lastError = 0;
                EXPECT_EQ(0, InitializeScanner());
                EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), process().lastError);
                EXPECT_EQ(0, shared().busyCount);
                reload();
            }
            expectRecovers();
            if (HasFailure()) return;
            if (!outcome.fired) break;
        }
        expectScanRecovers();
        std::string summary;
        for (const auto &[what, count] : outcomes) summary += "  " + what + ": " + std::to_string(count) + "\n";
        std::printf("[ sweep    ] %s, %s at each request: %llu requests healthy, %llu runs\n%s", swept.name.c_str(),
                    faultName(fault), static_cast<unsigned long long>(healthy),
                    static_cast<unsigned long long>(runs), summary.c_str());
        RecordProperty(swept.name + " " + faultName(fault) + " runs", std::to_string(runs));
        // The last run went through with nothing to meet.
        EXPECT_EQ(1u, outcomes.count("fault not met: success"));
    }
};

// Every request of InitializeScanner reports its failure: a failed or
// dropped request ends the call with 155 and nothing is retried.
void expectDeviceError(const Outcome &outcome) {
    if (outcome.fired) {
        EXPECT_EQ(0, outcome.result);
        EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), outcome.code);
    } else {
        EXPECT_EQ(1, outcome.result) << "code " << outcome.code;
    }
}

TEST_P(FaultSweep, InitializeScannerFullPath) {
    SweptCall swept;
    swept.name = "InitializeScanner, full path";
    swept.prepare = [&] { sim::virtualPowerCycle(scanner); };
    swept.call = [] { return InitializeScanner(); };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        EXPECT_EQ(0u, process().sessionOpen);
        // The chip is marked only after the count went up.
        if (markerSet()) {
            EXPECT_GE(shared().initCount, 1);
        }
    };
    swept.finish = [] {};
    sweep(swept, GetParam());
}

TEST_P(FaultSweep, InitializeScannerShortPath) {
    SweptCall swept;
    swept.name = "InitializeScanner, short path, carriage away";
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
        carriageAway();
    };
    swept.call = [] { return InitializeScanner(); };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        EXPECT_EQ(0u, process().sessionOpen);
    };
    swept.finish = [] {};
    sweep(swept, GetParam());
}

ScanParameters letterPage() {
    ScanParameters p;
    ResetScanner(&p);
    p.scanFlags = 0;
    return p;
}

// Closes the session a successful SetScanParameter opened.
void closeSession() {
    EXPECT_EQ(1, StopScan());
}

// A calibrated scanner: the setup does not measure first (DoCalibration
// has a sweep of its own).
void markCalibrated() {
    shared().calibrationArea[0].calibratedCode = 4;
    shared().calibrationArea[1].calibratedCode = 8;
}

TEST_P(FaultSweep, SetScanParameter) {
    const ScanParameters request = letterPage();
    SweptCall swept;
    swept.name = "SetScanParameter";
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
        markCalibrated();
    };
    swept.call = [&] { return SetScanParameter(&request); };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        // A failed setup closes the session it opened.
        EXPECT_EQ(outcome.result == 1 ? 1u : 0u, process().sessionOpen);
        EXPECT_EQ(outcome.result == 1 ? 1 : 0, shared().scanCount);
    };
    swept.finish = closeSession;
    sweep(swept, GetParam());

    // The scanner lost power since it was initialised: the setup brings it
    // up fully itself.
    swept.name = "SetScanParameter, chip powered off since initialisation";
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
        markCalibrated();
        sim::virtualPowerCycle(scanner);
    };
    sweep(swept, GetParam());
}

// A whole scan: StartScan, ReadScan to the end, StopScan. A failed or
// dropped request ends it with 155 from the call that met it (the reader's
// failure reaches the next ReadScan, or StopScan when it came in the stop
// after the last line), the session closed, every buffer released and the
// reader gone.
TEST_P(FaultSweep, WholeScan) {
    // The data path sleeps in its waits: let time run with real time too.
    clock.scale = 20;
    const ScanParameters request = greySteps();
    std::vector<uint8_t> reference, image;
    SweptCall swept;
    swept.name = "whole scan";
    // A grey scan start calibrates every time (thousands of requests): a
    // sample of its requests is failed.
    swept.sampledRuns = 150;
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
        markCalibrated();
        process().lastError = 0;
        ASSERT_EQ(1, SetScanParameter(&request)) << "code " << process().lastError;
    };
    swept.call = [&] { return wholeScan(&image); };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        if (outcome.result == 1) {
            EXPECT_TRUE(image == reference) << "the image differs";
        }
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(0u, process().sessionOpen);
        EXPECT_EQ(0, shared().scanCount);
        EXPECT_EQ(nullptr, scan.ringBuffer);
        EXPECT_EQ(nullptr, scan.colourLine);
        EXPECT_EQ(nullptr, scan.hScaleTable);
        EXPECT_EQ(nullptr, scan.vScaleTable);
        EXPECT_EQ(nullptr, shared().reader.readerThread);
    };
    swept.finish = [&] {
        if (reference.empty()) reference = image;
    };
    sweep(swept, GetParam());
}

// DoCalibration measures both records: thousands of requests and two
// megabytes of captures per run. Every request is failed in the normal
// build, a sample of them under the sanitizers.
TEST_P(FaultSweep, DoCalibration) {
    SweptCall swept;
    swept.name = "DoCalibration";
    swept.sampledRuns = sampleFor(CALIBRATION_SAMPLE, GetParam());
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
    };
    swept.call = [] { return DoCalibration(0, 0, 0); };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        // Success leaves both records valid; a failure from the 300 dpi
        // run on leaves calibration4 to measure (before it, both stay).
        uint8_t needed = 0xFF;
        ASSERT_EQ(1, GetCalibrationStatus(&needed));
        if (outcome.result == 1) {
            EXPECT_EQ(0, needed);
        }
        EXPECT_EQ(0u, process().sessionOpen);
    };
    swept.finish = [] {};
    sweep(swept, GetParam());
}

// The other entry points that talk to the scanner: a failed request is
// reported with 155, except by the button poll, which answers "no press"
// instead (it never reports a failure).
TEST_P(FaultSweep, OtherDeviceCalls) {
    static uint8_t table[1024];
    static uint8_t readBack[1024];
    static ButtonSetup setup;
    static uint16_t button = 0;
    struct Case {
        const char *name;
        int32_t (*call)();
        bool failureReported;
    };
    const Case cases[] = {
        {"InitialButton", [] { return InitialButton(&setup); }, true},
        {"CheckPushButton", [] { return CheckPushButton(&button); }, false},
        {"LampOnEx", [] { return LampOnEx(0, 0); }, true},
        {"LampOffEx", [] { return LampOffEx(2, 0); }, true},
        {"WriteGammaShadingTable, lookup table", [] { return WriteGammaShadingTable(0, 0, 1, table, 1024, 0); },
         true},
        {"ReadGammaShadingTable, lookup table", [] { return ReadGammaShadingTable(0, 0, 2, readBack, 1024, 0); },
         true},
    };
    for (int i = 0; i < 1024; ++i) table[i] = static_cast<uint8_t>(i * 7);
    for (const Case &c : cases) {
        SweptCall swept;
        swept.name = c.name;
        swept.prepare = [&] {
            if (!markerSet() || shared().initCount == 0) {
                ASSERT_EQ(1, InitializeScanner());
            }
            sim::virtualSetButton(scanner, true);
        };
        swept.call = c.call;
        swept.check = [&](const Outcome &outcome, Fault) {
            if (c.failureReported) {
                expectDeviceError(outcome);
            } else {
                EXPECT_EQ(1, outcome.result);
                EXPECT_EQ(0u, outcome.code);
                EXPECT_EQ(outcome.fired ? 0 : 10, button);
            }
        };
        swept.finish = [] {};
        sweep(swept, GetParam());
    }
}

// A scan started and stopped at once (its image fits the ring, so the reader
// reads it all and stops the scanner itself): a request failed or dropped in
// StartScan fails it with 155; one met by the reader (its reads or the stop
// after the last line) is reported by StopScan with 155, never left behind
// as a success. Afterwards the session is closed, no buffer is held and no
// reader runs.
TEST_P(FaultSweep, StartScanThenStopScan) {
    clock.scale = 20;  // the scan start's wait for data sleeps
    ScanParameters request;
    ResetScanner(&request);
    request.scanFlags = 0;
    request.left = 300;
    request.top = 300;
    request.width = 300;
    request.height = 300;
    request.pixelsPerLine = 100;
    request.lineCount = 100;
    request.imageMode = 2;
    request.bitsPerPixel = 8;
    SweptCall swept;
    swept.name = "StartScan, StopScan";
    // Most of its requests are the reader's alike FIFO reads.
    swept.sampledRuns = sampleFor(0, GetParam());
    swept.prepare = [&] {
        if (!markerSet() || shared().initCount == 0) {
            ASSERT_EQ(1, InitializeScanner());
        }
        process().lastError = 0;
        ASSERT_EQ(1, SetScanParameter(&request)) << "code " << process().lastError;
    };
    swept.call = [] {
        if (StartScan() != 1) return 0;
        return StopScan();
    };
    swept.check = [&](const Outcome &outcome, Fault) {
        expectDeviceError(outcome);
        EXPECT_EQ(0u, process().sessionOpen);
        EXPECT_EQ(0, shared().scanCount);
        EXPECT_EQ(nullptr, shared().scan.ringBuffer);
        EXPECT_EQ(nullptr, shared().scan.hScaleTable);
        EXPECT_EQ(nullptr, shared().reader.readerThread);
    };
    swept.finish = [] {};
    sweep(swept, GetParam());
}

const char *faultCaseName(const ::testing::TestParamInfo<Fault> &info) {
    return info.param == Fault::Fail ? "Failed" : "Dropped";
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, FaultSweep, ::testing::Values(Fault::Fail, Fault::Drop), faultCaseName);

}  // namespace
