// The ring side of the data path: scaling tables, the ring's size and its
// allocation, and against the virtual scanner the reader thread, the
// consumer's fetchRawLine and StopScan: no raw line lost, repeated or
// reordered whatever the ring size and the consumer's pace, every way a scan
// can end, and what each end leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/reader_thread.h"
#include "datapath/scan_buffers.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "platform/host_memory.h"
#include "sim/trace.h"
#include "support/peer_process.h"
#include "support/scan_rig.h"

using testing_support::ScanRig;
using testing_support::TempDir;
using testing_support::scanRequest;
using testing_support::writeRowPatternDocument;

namespace {

// ---- scaling tables ----

struct ScaleCase {
    uint16_t n, m;
    std::vector<uint8_t> expected;
};

TEST(ScaleTable, DistributesOutputsOverSources) {
    const ScaleCase cases[] = {
        {8, 4, {1, 0, 1, 0, 1, 0, 1, 0}},
        {4, 4, {1, 1, 1, 1}},
        {4, 8, {2, 2, 2, 2}},
        {3, 4, {2, 1, 1}},
        {5, 1, {1, 0, 0, 0, 0}},
        {6, 6, {1, 1, 1, 1, 1, 1}},
        {2, 7, {4, 3}},
    };
    for (const ScaleCase &c : cases) {
        std::vector<uint8_t> table(c.n + 2, 0xEE);
        buildScaleTable(table.data(), c.n, c.m);
        EXPECT_EQ(c.expected, std::vector<uint8_t>(table.begin(), table.begin() + c.n)) << c.n << " -> " << c.m;
        EXPECT_EQ(0xEE, table[c.n]) << "wrote past the sources, " << c.n << " -> " << c.m;
    }
}

TEST(ScaleTable, KeepsExactlyTheTargetCountWhenReducing) {
    // Up to the widest 1-bit line (5100 bytes = 40800 pixels), where a 16-bit
    // running sum would wrap.
    const std::pair<uint16_t, uint16_t> cases[] = {{40800, 30000}, {40800, 40799}, {40800, 20400},
                                                   {5100, 2550},   {2550, 1700},   {999, 1}};
    for (auto [n, m] : cases) {
        std::vector<uint8_t> table(n + 2);
        buildScaleTable(table.data(), n, m);
        EXPECT_EQ(1, table[0]);
        EXPECT_EQ(m, std::count(table.begin(), table.begin() + n, 1)) << n << " -> " << m;
        EXPECT_EQ(n - m, std::count(table.begin(), table.begin() + n, 0)) << n << " -> " << m;
    }
}

// ---- ring size ----

TEST(RingSize, BoundFromRequestOrMemory) {
    struct Case {
        const char *what;
        uint32_t requested, lineBytes, blockBytes;
        uint64_t physical;
        uint32_t expected;
    } cases[] = {
        {"request of whole lines", 100000, 3001, 1048576, 64ull << 20, 100000},
        {"request without upper cap", 50000000, 3001, 1048576, 64ull << 20, 50000000},
        {"request of exactly one line", 3001, 3001, 1048576, 64ull << 20, 3001},
        {"request below one line", 3000, 3001, 1048576, 64ull << 20, 2097152},
        {"no request, 64 MiB", 0, 3001, 1048576, 64ull << 20, 2097152},
        {"no request, 4 MiB", 0, 3001, 1048576, 4ull << 20, 1048576},
        {"no request, 12 MiB", 0, 3001, 1048576, 12ull << 20, 1572864},
        {"no request, 8 MiB", 0, 3001, 1048576, 8ull << 20, 1048576},
        {"no request, 64 GiB", 0, 3001, 1048576, 64ull << 30, 2097152},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, ringBlockBytes(c.requested, c.lineBytes, c.blockBytes, c.physical)) << c.what;
}

// The process-local block (no device attached) stands in for the shared
// state: buffer sizing needs no scanner.
struct LocalScanState : ::testing::Test {
    void SetUp() override {
        freeScanBuffers();
        std::memset(&shared().scan, 0, sizeof shared().scan);
        setAllocFailureCountdown(0);
    }
    void TearDown() override {
        setAllocFailureCountdown(0);
        freeScanBuffers();
    }
    void geometry(uint16_t colourMode, uint16_t lineBytes, uint16_t rawLines, uint32_t blockBytes) {
        ScanWorkingState &scan = shared().scan;
        scan.colourMode = colourMode;
        scan.rawBytesPerLine = lineBytes;
        scan.rawLines = rawLines;
        scan.rawTotalBytes = uint32_t{lineBytes} * rawLines;
        scan.blockBytes = blockBytes;
    }
};

TEST_F(LocalScanState, RingOfWholeLinesWithinBoundAndScan) {
    struct Case {
        const char *what;
        uint16_t colourMode, lineBytes, rawLines;
        uint32_t blockBytes, ringBytes, ringLines;
    } cases[] = {
        {"block of 100000, lines of 3001", 2, 3001, 5000, 100000, 99033, 33},
        {"short scan fits whole", 2, 1000, 20, 1048576, 20000, 20},
        {"colour planes", 4, 2001, 900, 1048576, 1048524, 524},
        {"bound of exactly one line", 0, 500, 4000, 500, 500, 1},
    };
    for (const Case &c : cases) {
        geometry(c.colourMode, c.lineBytes, c.rawLines, c.blockBytes);
        ASSERT_EQ(0, allocScanBuffers()) << c.what;
        EXPECT_NE(nullptr, shared().scan.ringBuffer) << c.what;
        EXPECT_EQ(c.ringBytes, shared().scan.ringBytes) << c.what;
        EXPECT_EQ(c.ringLines, shared().scan.ringLines) << c.what;
        EXPECT_EQ(c.colourMode == 4, shared().scan.colourLine != nullptr) << c.what;
        freeScanBuffers();
    }
}

TEST_F(LocalScanState, FailedRingAllocationHalvesToWholeLines) {
    geometry(2, 1000, 60000, 2097152);
    // Attempts: 2097000, then 1048000 bytes.
    setAllocFailureCountdown(1);
    ASSERT_EQ(0, allocScanBuffers());
    EXPECT_EQ(1048000u, shared().scan.ringBytes);
    EXPECT_EQ(1048u, shared().scan.ringLines);
    freeScanBuffers();
    // Colour: the colour line comes first; then rings of 3000 and 1500 cut
    // to 1000 bytes.
    geometry(4, 1000, 3, 3000);
    setAllocFailureCountdown(2);
    ASSERT_EQ(0, allocScanBuffers());
    EXPECT_EQ(1000u, shared().scan.ringBytes);
    EXPECT_EQ(1u, shared().scan.ringLines);
}

TEST_F(LocalScanState, NoRingBelowOneLine) {
    // A bound below one line never allocates a ring, and gives the colour line back.
    geometry(4, 1000, 3, 999);
    EXPECT_EQ(ERR_NO_MEMORY, allocScanBuffers());
    EXPECT_EQ(nullptr, shared().scan.ringBuffer);
    EXPECT_EQ(nullptr, shared().scan.colourLine);
    // A failing colour line leaves nothing held.
    geometry(4, 1000, 3, 3000);
    setAllocFailureCountdown(1);
    EXPECT_EQ(ERR_NO_MEMORY, allocScanBuffers());
    EXPECT_EQ(nullptr, shared().scan.ringBuffer);
    EXPECT_EQ(nullptr, shared().scan.colourLine);
    // A ring that halves below one line fails the same way.
    geometry(2, 1000, 1, 1000);
    setAllocFailureCountdown(1);
    EXPECT_EQ(ERR_NO_MEMORY, allocScanBuffers());
    EXPECT_EQ(nullptr, shared().scan.ringBuffer);
}

TEST_F(LocalScanState, ScaleTablesPerModeAndTheirRelease) {
    struct Case {
        const char *what;
        uint16_t colourMode, rawBytesPerLine, outBytesPerLine, rawLines, leadLines, outLines;
        std::vector<uint8_t> horizontalHead, verticalHead;
    } cases[] = {
        // colour: samples per plane; a colour line is three raw planes
        {"colour", 4, 9, 12, 3 * 10 + 6, 6, 5, {1, 0, 1, 0, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
        {"grey", 2, 5, 4, 12, 2, 10, {1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"line art counts bits", 0, 2, 1, 4, 0, 2, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 0}},
        {"mode 5 counts bits", 5, 2, 1, 3, 0, 3, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        ScanWorkingState &scan = shared().scan;
        scan.colourMode = c.colourMode;
        scan.rawBytesPerLine = c.rawBytesPerLine;
        scan.outBytesPerLine = c.outBytesPerLine;
        scan.rawLines = c.rawLines;
        scan.leadLines = c.leadLines;
        scan.outLines = c.outLines;
        scan.vScaleCursor = 77;
        ASSERT_EQ(0, allocScaleTables()) << c.what;
        EXPECT_EQ(0u, scan.vScaleCursor);
        EXPECT_EQ(c.horizontalHead,
                  std::vector<uint8_t>(scan.hScaleTable, scan.hScaleTable + c.horizontalHead.size()))
            << c.what;
        EXPECT_EQ(c.verticalHead, std::vector<uint8_t>(scan.vScaleTable, scan.vScaleTable + c.verticalHead.size()))
            << c.what;
        // Held tables are kept as they are.
        uint8_t *held = scan.hScaleTable;
        ASSERT_EQ(0, allocScaleTables());
        EXPECT_EQ(held, scan.hScaleTable);
        freeScanBuffers();
        EXPECT_EQ(nullptr, scan.hScaleTable);
        EXPECT_EQ(nullptr, scan.vScaleTable);
    }
    // The second table failing releases the first.
    shared().scan.rawBytesPerLine = 10;
    setAllocFailureCountdown(2);
    EXPECT_EQ(ERR_NO_MEMORY, allocScaleTables());
    EXPECT_EQ(nullptr, shared().scan.hScaleTable);
    EXPECT_EQ(nullptr, shared().scan.vScaleTable);
}

TEST_F(LocalScanState, DiffusionRowsAllOrNone) {
    shared().scan.outBytesPerLine = 300;
    for (uint32_t failAt = 1; failAt <= 4; ++failAt) {
        setAllocFailureCountdown(failAt);
        EXPECT_EQ(ERR_NO_MEMORY, allocDiffusionRows()) << failAt;
        const ScanWorkingState &scan = shared().scan;
        EXPECT_TRUE(scan.errorRowPrev == nullptr && scan.errorRowCur == nullptr && scan.pixelRowPrev == nullptr &&
                    scan.pixelRowCur == nullptr)
            << failAt;
    }
    setAllocFailureCountdown(0);
    ASSERT_EQ(0, allocDiffusionRows());
    const ScanWorkingState &scan = shared().scan;
    for (int i = 0; i < 302; ++i) {
        ASSERT_EQ(0, scan.errorRowPrev[i]);
        ASSERT_EQ(0, scan.errorRowCur[i]);
    }
    // Released twice: harmless.
    freeScanBuffers();
    freeScanBuffers();
    EXPECT_EQ(nullptr, scan.errorRowPrev);
    EXPECT_EQ(nullptr, scan.pixelRowCur);
}

// ---- against the virtual scanner ----

// Polls done() every millisecond for at most 20 s of real time.
template <typename Done>
void waitFor(Done done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done()) << "condition not reached";
}

// Two inches of the row-pattern document in 8-bit grey at 300 dpi: 600
// lines of 301 raw bytes.
ScanParameters greyRequest() {
    return scanRequest(150, 60, 300, 600, 300, 300, 2, 8);
}

struct RingScan : ::testing::Test {
    TempDir docs;
    std::string document = writeRowPatternDocument(docs.path, 900, 900);
    ScanRig rig{document};

    // Every raw line of the scan through fetchRawLine; pace(i) runs before
    // fetch i. False when a fetch failed (its code in *error).
    template <typename Pace>
    bool fetchAll(std::vector<uint8_t> *out, Pace pace, int *error = nullptr) {
        const ScanWorkingState &scan = shared().scan;
        out->clear();
        for (uint32_t i = 0; i < scan.rawLines; ++i) {
            pace(i);
            uint8_t *line = nullptr;
            uint32_t length = 0;
            if (int result = fetchRawLine(&line, &length)) {
                if (error) *error = result;
                return false;
            }
            EXPECT_EQ(scan.rawBytesPerLine, length);
            out->insert(out->end(), line, line + length);
        }
        return true;
    }
    std::vector<uint8_t> scanAll(uint32_t blockBytes) {
        std::vector<uint8_t> bytes;
        const ScanParameters p = greyRequest();
        EXPECT_EQ(1, rig.setScan(p)) << process().lastError;
        if (blockBytes) SetScanBlockSizes(blockBytes);
        EXPECT_EQ(1, StartScan()) << process().lastError;
        EXPECT_TRUE(fetchAll(&bytes, [](uint32_t) {}));
        EXPECT_EQ(1, StopScan());
        return bytes;
    }
    void expectIdle() {
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(0, scanValue());
        EXPECT_EQ(0u, process().sessionOpen);
        EXPECT_FALSE(readerRunning());
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(nullptr, scan.ringBuffer);
        EXPECT_EQ(nullptr, scan.colourLine);
        EXPECT_EQ(nullptr, scan.hScaleTable);
        EXPECT_EQ(nullptr, scan.vScaleTable);
        EXPECT_EQ(nullptr, scan.errorRowPrev);
    }
};

TEST_F(RingScan, SmallRingAndIrregularConsumerLoseNothing) {
    ASSERT_TRUE(rig.ready);
    // Reference: the whole scan fits the ring, the reader never waits.
    const std::vector<uint8_t> reference = scanAll(0);
    ASSERT_EQ(size_t{shared().scan.rawTotalBytes}, reference.size());

    // Many distinct lines (the pattern repeats every 256 rows, far more than
    // any ring here holds): a lost or swapped one would show.
    std::vector<std::vector<uint8_t>> distinct;
    const uint32_t lineBytes = shared().scan.rawBytesPerLine;
    for (size_t at = 0; at < reference.size(); at += lineBytes)
        distinct.emplace_back(reference.begin() + at, reference.begin() + at + lineBytes);
    std::sort(distinct.begin(), distinct.end());
    EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 250);

    for (uint32_t ringLines : {1u, 2u, 5u, 17u}) {
        const ScanParameters p = greyRequest();
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        ASSERT_EQ(1, SetScanBlockSizes(ringLines * lineBytes));
        ASSERT_EQ(1, StartScan()) << process().lastError;
        EXPECT_EQ(ringLines, shared().scan.ringLines);
        std::mt19937 random(ringLines);
        std::vector<uint8_t> bytes;
        // Now and then the consumer stops until the reader has filled the
        // ring and waits (at most half a second, so a reader that never
        // waits fails the count below rather than the run): the ring is
        // found full however fast either side runs on this machine.
        ASSERT_TRUE(fetchAll(&bytes, [&](uint32_t) {
            const uint32_t roll = random() % 100;
            if (roll < 5) {
                const uint32_t before = readerSuspensions();
                const auto waiting = [&] {
                    return readerSuspensions() != before ||
                           std::atomic_ref<uint32_t>(shared().scan.readerSuspended).load() != 0;
                };
                for (int i = 0; i < 500 && !waiting(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else if (roll < 30) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }));
        EXPECT_GT(readerSuspensions(), 10u) << ringLines;
        EXPECT_EQ(1, StopScan());
        EXPECT_TRUE(bytes == reference) << "ring of " << ringLines << " lines";
        expectIdle();
    }
}

TEST_F(RingScan, WholeScanInTheRingNeverSuspends) {
    ASSERT_TRUE(rig.ready);
    const ScanParameters p = greyRequest();
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    ASSERT_EQ(1, StartScan());
    // The reader reads everything and stops the chip before the first fetch.
    waitFor([] { return std::atomic_ref<uint32_t>(shared().scan.scanDone).load() != 0; });
    EXPECT_EQ(0u, readerSuspensions());
    EXPECT_EQ(shared().scan.rawLines, shared().scan.ringLines);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(fetchAll(&bytes, [](uint32_t) {}));
    EXPECT_EQ(0u, readerSuspensions());
    // End of scan: stop, register 88 bit 5 back, 87 = 63, lamps off, home.
    EXPECT_NE(0, sim::virtualRegister(rig.scanner, 88) & 0x20);
    EXPECT_EQ(63, sim::virtualRegister(rig.scanner, 87));
    EXPECT_EQ(0x3F, sim::virtualRegister(rig.scanner, 44));
    // A line past the end never comes: the limit ends the wait.
    rig.clock.speed = 100000;
    uint8_t *line = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ERR_DATA_TIMEOUT, fetchRawLine(&line, &length));
    rig.clock.speed = 10;
    EXPECT_EQ(1, StopScan());
    expectIdle();
}

// ---- ends of a scan ----

// Events of the scanner's trace since the last clear.
std::vector<sim::TraceEvent> traceEvents(ScanRig &rig) {
    return sim::traceSnapshot(sim::virtualScannerTrace(rig.scanner));
}

// The events from the scan's own scan command on: a one-channel scan start
// calibrates first, with scan commands and FIFO reads of its own.
std::vector<sim::TraceEvent> scanEvents(ScanRig &rig) {
    std::vector<sim::TraceEvent> events = traceEvents(rig);
    auto last = std::find_if(events.rbegin(), events.rend(), [](const sim::TraceEvent &event) {
        return event.kind == sim::TraceKind::Command && event.value == 3;
    });
    if (last != events.rend()) events.erase(events.begin(), last.base() - 1);
    return events;
}

uint64_t fifoBytesRead(ScanRig &rig) {
    uint64_t bytes = 0;
    for (const sim::TraceEvent &event : scanEvents(rig))
        if (event.kind == sim::TraceKind::FifoRead) bytes += event.count;
    return bytes;
}

// The commands the chip was given, in order ("0 2" = stop, then home).
std::string commands(ScanRig &rig) {
    std::string out;
    for (const sim::TraceEvent &event : traceEvents(rig))
        if (event.kind == sim::TraceKind::Command) out += (out.empty() ? "" : " ") + std::to_string(event.value);
    return out;
}

struct ScanEnds : RingScan {
    std::vector<uint8_t> reference;
    void SetUp() override {
        ASSERT_TRUE(rig.ready);
        reference = scanAll(0);
    }
    // A small ring, so that the reader is in the middle of the scan.
    void startSmall() {
        const ScanParameters p = greyRequest();
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        SetScanBlockSizes(8 * shared().scan.rawBytesPerLine);
        ASSERT_EQ(1, StartScan()) << process().lastError;
    }
    void fetchSome(uint32_t lines) {
        for (uint32_t i = 0; i < lines; ++i) {
            uint8_t *line = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, fetchRawLine(&line, &length));
        }
    }
    // The next scan delivers the same bytes as the first one.
    void expectNextScanCorrect() {
        EXPECT_TRUE(scanAll(64 * 301) == reference);
        expectIdle();
    }
};

TEST_F(ScanEnds, StopMidScanStopsTheChipAndFreesEverything) {
    startSmall();
    fetchSome(50);
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    EXPECT_EQ(1, StopScan());
    expectIdle();
    // End of scan from the reader: stop, then home after the lamps.
    EXPECT_EQ("0 2", commands(rig));
    EXPECT_NE(0, sim::virtualRegister(rig.scanner, 88) & 0x20);
    EXPECT_EQ(63, sim::virtualRegister(rig.scanner, 87));
    // Twice, or without a session: 1, and not a request goes out.
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    process().lastError = 0;
    EXPECT_EQ(1, StopScan());
    EXPECT_EQ(1, _StopScan());
    EXPECT_EQ(0u, rig.requestsSoFar());
    EXPECT_EQ(0u, process().lastError);
    expectIdle();
    expectNextScanCorrect();
}

TEST_F(ScanEnds, StalledFifoEndsTheReaderWith173) {
    startSmall();
    fetchSome(20);
    sim::ChipFaults faults;
    faults.stallFifo = true;
    sim::virtualSetFaults(rig.scanner, faults);
    // Virtual time: the 25000 ms pass in a moment of real time.
    rig.clock.step = 50;
    int error = 0;
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(fetchAll(&bytes, [](uint32_t) {}, &error));
    EXPECT_EQ(ERR_DATA_TIMEOUT, error);
    EXPECT_LT(bytes.size(), reference.size());
    rig.clock.step = 1;
    sim::virtualSetFaults(rig.scanner, sim::ChipFaults{});
    // A failed reader sent no stop; StopScan sends none either.
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    process().lastError = 0;
    EXPECT_EQ(1, StopScan());
    EXPECT_EQ("", commands(rig));
    EXPECT_EQ(0u, process().lastError);   // the fetch reported it already
    expectIdle();
    // The front end brings the scanner back (carriage home) and scans again.
    ASSERT_EQ(1, InitializeScanner());
    expectNextScanCorrect();
}

TEST_F(ScanEnds, DroppedConnectionEndsTheReaderWith155) {
    startSmall();
    // Once the reader waits on its full ring no request is in flight: the
    // connection drops at its next one, after the consumer frees a slot.
    waitFor([] { return std::atomic_ref<uint32_t>(shared().scan.readerSuspended).load() != 0; });
    sim::ChipFaults faults;
    faults.dropAtRequest = rig.requestsSoFar() + 1;
    sim::virtualSetFaults(rig.scanner, faults);
    fetchSome(2);
    // Nobody fetches any more: the reader fails on its own, and StopScan,
    // the first call to learn of it, reports it (its code for
    // GetScannerStatus, as the reader's end would leave it).
    waitFor([] { return std::atomic_ref<uint32_t>(shared().scan.scanDone).load() != 0; });
    process().lastError = 0;
    EXPECT_EQ(0, StopScan());
    uint8_t a = 0, b = 0, c = 0;
    uint32_t code = 0;
    ASSERT_EQ(1, GetScannerStatusEx(&a, &b, &c, &code));
    EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), code);
    expectIdle();
    sim::virtualSetFaults(rig.scanner, sim::ChipFaults{});
    ASSERT_TRUE(rig.reattach());
    expectNextScanCorrect();
}

TEST_F(ScanEnds, FailedStartHoldsNothingAndClosesTheSession) {
    const ScanParameters p = greyRequest();
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    sim::ChipFaults faults;
    faults.homeSensor = sim::HomeSensorFault::StuckSet;   // the carriage never leaves
    sim::virtualSetFaults(rig.scanner, faults);
    rig.clock.step = 50;
    EXPECT_EQ(0, StartScan());
    EXPECT_EQ(static_cast<uint32_t>(ERR_HOME_TIMEOUT), process().lastError);
    rig.clock.step = 1;
    sim::virtualSetFaults(rig.scanner, sim::ChipFaults{});
    expectIdle();
    // No session any more: refused before anything is sent.
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    EXPECT_EQ(0, _StartScan());
    EXPECT_EQ(static_cast<uint32_t>(ERR_BAD_PARAMETERS), process().lastError);
    EXPECT_EQ(0u, rig.requestsSoFar());
    expectIdle();
    ASSERT_EQ(1, InitializeScanner());
    expectNextScanCorrect();
}

TEST_F(ScanEnds, EveryFailedAllocationOfTheStartIsReported) {
    // The n-th allocation of StartScan fails, n = 1, 2, ... until one start
    // meets no failure: each failure is 152 with nothing held.
    bool started = false;
    for (uint32_t n = 1; n < 40 && !started; ++n) {
        const ScanParameters p = greyRequest();
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        SetScanBlockSizes(8 * shared().scan.rawBytesPerLine);
        setAllocFailureCountdown(n);
        process().lastError = 0;
        if (StartScan() == 1) {
            started = true;
            break;
        }
        EXPECT_EQ(static_cast<uint32_t>(ERR_NO_MEMORY), process().lastError) << n;
        expectIdle();
        ASSERT_EQ(1, InitializeScanner());   // the carriage left home
    }
    ASSERT_TRUE(started);
    // From here on the scan allocates nothing.
    setAllocFailureCountdown(0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(fetchAll(&bytes, [](uint32_t i) {
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    EXPECT_EQ(0u, setAllocFailureCountdown(0));
    EXPECT_EQ(1, StopScan());
    EXPECT_EQ(0u, setAllocFailureCountdown(0));
    EXPECT_TRUE(bytes == reference);
    expectIdle();
}

TEST_F(ScanEnds, SecondStartWhileRunningIsRefused) {
    startSmall();
    fetchSome(10);
    process().lastError = 0;
    EXPECT_EQ(0, StartScan());
    EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), process().lastError);
    EXPECT_TRUE(readerRunning());
    std::vector<uint8_t> rest;
    for (uint32_t i = 10; i < shared().scan.rawLines; ++i) {
        uint8_t *line = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(0, fetchRawLine(&line, &length));
        rest.insert(rest.end(), line, line + length);
    }
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), reference.begin() + 10 * 301));
    EXPECT_EQ(1, StopScan());
    expectIdle();
}

TEST_F(ScanEnds, BlockSizeBelowOneLineOrBeforeSetupLeavesTheMemoryRule) {
    for (bool before : {false, true}) {
        const ScanParameters p = greyRequest();
        if (before) SetScanBlockSizes(2 * 301);
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        if (!before) _SetScanBlockSizes(300);
        ASSERT_EQ(1, StartScan());
        // The memory rule gives at least 1 MiB: the whole scan fits.
        EXPECT_EQ(shared().scan.rawTotalBytes, shared().scan.ringBytes) << before;
        EXPECT_EQ(1, StopScan());
        expectIdle();
    }
}

TEST_F(ScanEnds, InitializeScannerEndsARunningScanFirst) {
    startSmall();
    fetchSome(30);
    process().lastError = 0;
    EXPECT_EQ(1, InitializeScanner());
    EXPECT_EQ(0u, process().lastError);
    expectIdle();
    expectNextScanCorrect();
}

TEST_F(ScanEnds, UnloadEndsARunningScan) {
    // A second process keeps the shared block alive across the unload.
    testing_support::Peer peer;
    ASSERT_TRUE(peer.start({"mark", "wait"}));
    ASSERT_EQ("mark", peer.line());
    startSmall();
    fetchSome(30);
    processDetach();
    EXPECT_FALSE(readerRunning());
    ASSERT_TRUE(rig.attach());
    expectIdle();
    EXPECT_EQ(2, shared().processCount);
    EXPECT_EQ(0, peer.finish());
    expectNextScanCorrect();
}

// A long scan: the last inch-and-a-bit of the long source, one-channel at
// 150 dpi (pause 1500 ms).
ScanParameters longRequest() {
    ScanParameters p = scanRequest(150, 3400, 300, 100, 150, 150, 2, 8);
    p.source = 1;
    return p;
}

uint32_t phaseTwo(const ScanWorkingState &scan) {
    const uint32_t t = ((98304 - uint32_t{scan.rawBytesPerLine}) & ~1023u) - 2048;
    return t / scan.rawBytesPerLine * scan.rawBytesPerLine;
}

TEST_F(ScanEnds, LongScanReadsInTwoPhasesWithThePauseBetween) {
    const ScanParameters p = longRequest();
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    ASSERT_EQ(1u, scan.longScan);
    ASSERT_EQ(1500, scan.tailPauseMs);
    const uint32_t phase2 = phaseTwo(scan);
    ASSERT_LT(phase2, scan.rawTotalBytes);
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    ASSERT_EQ(1, StartScan());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(fetchAll(&bytes, [](uint32_t) {}));
    EXPECT_EQ(size_t{scan.rawTotalBytes}, bytes.size());
    EXPECT_EQ(1, StopScan());
    // Between the FIFO read that ends phase 1 and the next one, at least the
    // pause passed in device time.
    uint64_t bytesSoFar = 0;
    uint64_t phaseOneEnd = 0;
    bool found = false;
    for (const sim::TraceEvent &event : scanEvents(rig)) {
        if (event.kind != sim::TraceKind::FifoRead) continue;
        if (bytesSoFar == scan.rawTotalBytes - phase2 && !found) {
            found = true;
            EXPECT_GE(event.timeUs - phaseOneEnd, 1500u * 1000u);
        }
        bytesSoFar += event.count;
        phaseOneEnd = event.timeUs;
    }
    EXPECT_TRUE(found) << "no FIFO read starts phase 2";
    EXPECT_EQ(scan.rawTotalBytes, bytesSoFar);
    expectIdle();
}

TEST_F(ScanEnds, StopDuringTheLongScanPauseEndsItEarly) {
    const ScanParameters p = longRequest();
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    const uint32_t phase1 = scan.rawTotalBytes - phaseTwo(scan);
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    // Time stands still but for clock reads: the pause would last 1500 of
    // the reader's 100 ms steps.
    rig.clock.speed = 0;
    ASSERT_EQ(1, StartScan());
    waitFor([&] { return fifoBytesRead(rig) >= phase1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(phase1, fifoBytesRead(rig));
    sim::traceClear(sim::virtualScannerTrace(rig.scanner));
    EXPECT_EQ(1, StopScan());
    rig.clock.speed = 10;
    EXPECT_EQ(0u, fifoBytesRead(rig));
    EXPECT_EQ("0 2", commands(rig));
    expectIdle();
}

// Many short scans, each with its own ring size, consumer pace and end (read
// out, or stopped early): every line read matches the reference, and every
// end leaves the counters and buffers idle. Built for the thread checker.
TEST_F(RingScan, ManyShortScansWithRandomPacing) {
    ASSERT_TRUE(rig.ready);
    const ScanParameters p = scanRequest(150, 60, 300, 90, 300, 300, 2, 8);
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    ASSERT_EQ(1, StartScan());
    std::vector<uint8_t> reference;
    ASSERT_TRUE(fetchAll(&reference, [](uint32_t) {}));
    ASSERT_EQ(1, StopScan());
    const uint32_t lineBytes = shared().scan.rawBytesPerLine;
    const uint32_t rawLines = shared().scan.rawLines;

    std::mt19937 random(418);
    for (int round = 0; round < 24; ++round) {
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        SetScanBlockSizes((1 + random() % 12) * lineBytes);
        ASSERT_EQ(1, StartScan()) << process().lastError;
        const uint32_t stopAfter = random() % 3 == 0 ? random() % rawLines : rawLines;
        const uint32_t slowEvery = 1 + random() % 7;
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < stopAfter; ++i) {
            if (i % slowEvery == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
            uint8_t *line = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(0, fetchRawLine(&line, &length)) << "round " << round << " line " << i;
            bytes.insert(bytes.end(), line, line + length);
        }
        if (random() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
        EXPECT_EQ(1, StopScan());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reference.begin())) << "round " << round;
        expectIdle();
    }
}

}  // namespace
