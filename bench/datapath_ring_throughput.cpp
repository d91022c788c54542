// How fast raw lines come through the ring: a 600 dpi grey scan of the test
// chart on the in-process virtual scanner at full speed, taken out with
// fetchRawLine by a consumer that never waits, for rings from the whole scan
// down to one line. Only the lines are timed, from StartScan's return to the
// last fetch. Counters: raw bytes per second and how often the reader found
// the ring full.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/shared_state.h"
#include "datapath/reader_thread.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "sim/virtual_scanner.h"

namespace {

struct Scanner {
    sim::VirtualScanner *scanner = nullptr;
    bool ready = false;
    Scanner() {
        sim::VirtualScannerOptions options;
        options.speedFactor = sim::MAX_SPEED_FACTOR;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        if (scanner == nullptr) {
            std::fprintf(stderr, "virtual scanner: %s\n", error.c_str());
            return;
        }
        setenv("DO418Z_DEVICE_DIR", sim::virtualScannerDirectory(scanner).c_str(), 1);
        // The benchmark measures the ring, not the trace.
        sim::virtualScannerTrace(scanner).enabled = false;
        ready = processAttach() && InitializeScanner() == 1;
        shared().scan.originY = 306;
    }
    ~Scanner() {
        processDetach();
        if (scanner) sim::stopVirtualScanner(scanner);
    }
};

Scanner &scanner() {
    static Scanner instance;
    return instance;
}

// Two inches of 600 dpi grey, 4 inches wide: 1200 lines of 2401 bytes.
ScanParameters request() {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    p.left = 300;
    p.top = 600;
    p.width = 1200;
    p.height = 600;
    p.pixelsPerLine = 2400;
    p.lineCount = 1200;
    p.imageMode = 2;
    p.bitsPerPixel = 8;
    return p;
}

void RingThroughput(benchmark::State &state) {
    if (!scanner().ready) {
        state.SkipWithError("no scanner");
        return;
    }
    const uint32_t ringLines = static_cast<uint32_t>(state.range(0));
    uint64_t bytes = 0;
    uint64_t suspensions = 0;
    for (auto _ : state) {
        // Only the lines are timed: the start (carriage, tables, settling
        // delays) and the stop are not the ring's.
        state.PauseTiming();
        const ScanParameters p = request();
        if (SetScanParameter(&p) != 1) {
            state.SkipWithError("SetScanParameter failed");
            return;
        }
        if (ringLines != 0) SetScanBlockSizes(ringLines * shared().scan.rawBytesPerLine);
        if (StartScan() != 1) {
            state.SkipWithError("StartScan failed");
            return;
        }
        state.ResumeTiming();
        for (uint32_t i = 0; i < shared().scan.rawLines; ++i) {
            uint8_t *line = nullptr;
            uint32_t length = 0;
            if (fetchRawLine(&line, &length) != 0) {
                state.SkipWithError("fetchRawLine failed");
                StopScan();
                return;
            }
            benchmark::DoNotOptimize(line[0]);
            bytes += length;
        }
        state.PauseTiming();
        suspensions += readerSuspensions();
        StopScan();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["suspensions"] = benchmark::Counter(static_cast<double>(suspensions), benchmark::Counter::kAvgIterations);
}

// 0: the memory rule (the whole scan fits).
BENCHMARK(RingThroughput)->Arg(0)->Arg(256)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
