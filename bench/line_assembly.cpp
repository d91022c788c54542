// Line assembly throughput: a whole 600 dpi letter page (5100 x 6600 pixels)
// already in the ring, read through ReadScan in 64 KiB pieces in each image
// mode, beside memcpy of the same number of bytes from the same ring into the
// same 64 KiB destination in the same iteration. Reported: delivered MB/s,
// output megapixels per second, and the ratio to memcpy (1.0 = as fast).
//
// The ring holds the whole page and the synchronous source finds it full, so
// no device is involved: what is timed is the table walks, conversions and
// copies of ReadScan alone, in processor time of the reading thread. Conversions work in place, so the raw page is
// put back before every iteration (not timed).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "api/shared_state.h"
#include "datapath/line_convert.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/onboard_memory.h"

namespace {

// Processor time of this thread: on a machine shared with other work, wall
// time measures the other work too.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

constexpr uint32_t PAGE_PIXELS = 5100;  // 8.5 inch at 600 dpi
constexpr uint32_t PAGE_LINES = 6600;   // 11 inch
constexpr uint32_t PIECE = 64 * 1024;

struct Mode {
    const char *name;
    uint16_t colourMode;
    uint16_t halftoneMode;
    uint16_t colourReduce;
    uint32_t outPixels;  // per line; below PAGE_PIXELS the line is scaled
    uint32_t outLines;   // below PAGE_LINES lines are dropped
    bool crop;           // keep the middle half of the line
};

const Mode MODES[] = {
    {"greyPassThrough", 2, 0, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"greyScaled500dpi", 2, 0, 0, 4250, 5500, false},
    {"greyCropped", 2, 0, 0, PAGE_PIXELS, PAGE_LINES, true},
    {"lineArtPassThrough", 0, 0, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"lineArtScaled500dpi", 0, 0, 0, 4248, 5500, false},
    {"orderedDither", 2, 1, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"errorDiffusion", 2, 2, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"fixedThreshold", 2, 3, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"colour", 4, 0, 0, PAGE_PIXELS, PAGE_LINES, false},
    {"colourScaled500dpi", 4, 0, 0, 4250, 5500, false},
    {"colourToGrey", 4, 0, 1, PAGE_PIXELS, PAGE_LINES, false},
    {"colourToOneBit", 4, 0, 2, PAGE_PIXELS, PAGE_LINES, false},
};

bool oneBit(const Mode &mode) {
    return mode.colourMode == 0 || mode.colourMode == 1;
}

// Evenly spread keep marks: `kept` of `sources`, as a scaling table would.
void spreadMarks(ScaleEntry *table, uint32_t sources, uint32_t kept) {
    for (uint32_t i = 0; i < sources; ++i)
        table[i] = static_cast<ScaleEntry>((uint64_t(i + 1) * kept / sources) != (uint64_t(i) * kept / sources));
}

struct Page {
    std::vector<uint8_t> raw;  // the page as the scanner sends it
    uint32_t rawBytesPerLine = 0;
    uint32_t rawLines = 0;
    uint64_t outBytes = 0;
    uint64_t outPixels = 0;
};

// A page with the texture of a document: smooth shading, noise and text-like
// edges, so that error diffusion and the thresholds see both.
Page makePage(const Mode &mode) {
    Page page;
    const uint32_t planes = mode.colourMode == 4 ? 3 : 1;
    page.rawBytesPerLine = (oneBit(mode) ? PAGE_PIXELS / 8 : PAGE_PIXELS) + 1;
    page.rawLines = PAGE_LINES * planes;
    page.raw.resize(uint64_t(page.rawLines) * page.rawBytesPerLine);
    std::mt19937 random(42);
    for (uint32_t n = 0; n < page.rawLines; ++n) {
        uint8_t *line = page.raw.data() + uint64_t(n) * page.rawBytesPerLine;
        for (uint32_t i = 0; i + 1 < page.rawBytesPerLine; ++i) {
            int value = int((i / 4 + n / 8) % 200) + 30 + int(random() % 9) - 4;
            if (((i / 23) + (n / 31)) % 7 == 0) value = 20;
            line[i] = static_cast<uint8_t>(value);
        }
        line[page.rawBytesPerLine - 1] = 0;
    }
    return page;
}

// The scan state StartScan leaves for this page, with the whole page in the
// ring and nothing left for the synchronous source to read.
struct Scan {
    const Mode &mode;
    Page &page;
    ScanWorkingState &scan = shared().scan;
    uint32_t vertical = 0;

    Scan(const Mode &m, Page &p) : mode(m), page(p) {
        const uint32_t planes = mode.colourMode == 4 ? 3 : 1;
        const uint32_t m1 = page.rawBytesPerLine - 1;
        const uint32_t outLineBytes = oneBit(mode) ? mode.outPixels / 8 : mode.outPixels * planes;
        scan.colourMode = mode.colourMode;
        scan.rawBytesPerLine = static_cast<uint16_t>(page.rawBytesPerLine);
        scan.outBytesPerLine = static_cast<uint16_t>(outLineBytes);
        scan.outLines = static_cast<uint16_t>(mode.outLines);
        scan.halftoneMode = mode.halftoneMode;
        scan.colourReduce = mode.colourReduce;
        scan.cropActive = mode.crop;
        scan.cropOffset = static_cast<uint16_t>(mode.outPixels / 4);
        scan.cropCount = static_cast<uint16_t>(mode.outPixels / 2);
        scan.cropLineBytes = static_cast<uint16_t>(mode.outPixels / 2 * planes);
        scan.ringLines = page.rawLines;
        scan.ringBytes = static_cast<uint32_t>(page.raw.size());
        scan.ringBuffer = static_cast<uint8_t *>(allocBuffer(scan.ringBytes));
        scan.colourLine = static_cast<uint8_t *>(allocBuffer(3 * page.rawBytesPerLine));
        const uint32_t sources = oneBit(mode) ? 8 * m1 : m1;
        const uint32_t targets = oneBit(mode) ? 8 * outLineBytes : outLineBytes / planes;
        scan.hScaleTable = static_cast<ScaleEntry *>(allocBuffer((sources + 2) * sizeof(ScaleEntry)));
        spreadMarks(scan.hScaleTable, sources, targets);
        vertical = PAGE_LINES;
        using VEntry = std::remove_pointer_t<decltype(scan.vScaleTable)>;
        scan.vScaleTable = static_cast<VEntry *>(allocBuffer((vertical + 2) * sizeof(VEntry)));
        std::vector<ScaleEntry> marks(vertical);
        spreadMarks(marks.data(), vertical, mode.outLines);
        for (uint32_t i = 0; i < vertical; ++i) scan.vScaleTable[i] = static_cast<VEntry>(marks[i]);
        scan.errorRowPrev = static_cast<int16_t *>(allocBuffer((outLineBytes + 2) * 2));
        scan.errorRowCur = static_cast<int16_t *>(allocBuffer((outLineBytes + 2) * 2));
        scan.pixelRowPrev = static_cast<uint8_t *>(allocBuffer(outLineBytes + 1));
        scan.pixelRowCur = static_cast<uint8_t *>(allocBuffer(outLineBytes + 1));

        uint64_t lineBytes = mode.crop ? scan.cropLineBytes : outLineBytes;
        uint64_t linePixels = mode.crop ? scan.cropCount : mode.outPixels;
        if (mode.halftoneMode != 0) lineBytes /= 8;
        if (mode.colourReduce == 1) lineBytes /= 3;
        if (mode.colourReduce >= 2) lineBytes = (lineBytes / 3 + 7) / 8;
        page.outBytes = lineBytes * mode.outLines;
        page.outPixels = linePixels * mode.outLines;
        process().sessionOpen = 1;
    }

    // The page back in the ring and the scan at its first line.
    void rewind() {
        std::memcpy(scan.ringBuffer, page.raw.data(), page.raw.size());
        std::memset(scan.errorRowPrev, 0, (scan.outBytesPerLine + 2u) * 2);
        std::memset(scan.errorRowCur, 0, (scan.outBytesPerLine + 2u) * 2);
        scan.ringFill = scan.ringBytes;
        scan.rawBytesLeft = 0;
        scan.scanDone = 1;
        scan.leadLines = 0;
        scan.vScaleCursor = 0;
        scan.halftoneLine = 0;
        scan.pendingBytes = 0;
        ConsumerState &state = consumer();
        state = ConsumerState{};
        state.planeIndex = 2;
        state.firstLine = true;
        state.syncCursor = scan.ringBuffer;
        process().lastError = 0;
    }

    ~Scan() {
        for (void *buffer : {static_cast<void *>(scan.ringBuffer), static_cast<void *>(scan.colourLine),
                             static_cast<void *>(scan.hScaleTable), static_cast<void *>(scan.vScaleTable),
                             static_cast<void *>(scan.errorRowPrev), static_cast<void *>(scan.errorRowCur),
                             static_cast<void *>(scan.pixelRowPrev), static_cast<void *>(scan.pixelRowCur)})
            freeBuffer(buffer);
        scan = ScanWorkingState{};
        process().sessionOpen = 0;
    }
};

void lineAssembly(benchmark::State &state, const Mode *mode) {
    Page page = makePage(*mode);
    Scan scan(*mode, page);
    std::vector<uint8_t> destination(PIECE);
    double readSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        scan.rewind();
        const double t0 = threadSeconds();
        for (uint64_t done = 0; done < page.outBytes;) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(PIECE, page.outBytes - done));
            if (ReadScan(0, destination.data(), piece) != 1) {
                state.SkipWithError("ReadScan failed");
                return;
            }
            done += piece;
        }
        benchmark::ClobberMemory();
        const double t1 = threadSeconds();
        // The same bytes from the same (rewound) ring into the same destination.
        scan.rewind();
        const double t2 = threadSeconds();
        for (uint64_t done = 0; done < page.outBytes;) {
            const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(PIECE, page.outBytes - done));
            std::memcpy(destination.data(), scan.scan.ringBuffer + done, piece);
            benchmark::ClobberMemory();
            done += piece;
        }
        const double t3 = threadSeconds();
        const double read = t1 - t0;
        readSeconds += read;
        copySeconds += t3 - t2;
        state.SetIterationTime(read);
    }
    const double iterations = double(state.iterations());
    state.counters["MB/s"] = double(page.outBytes) * iterations / readSeconds / 1e6;
    state.counters["Mpixel/s"] = double(page.outPixels) * iterations / readSeconds / 1e6;
    state.counters["memcpy MB/s"] = double(page.outBytes) * iterations / copySeconds / 1e6;
    state.counters["vs memcpy"] = copySeconds / readSeconds;
}

const bool registered = [] {
    for (const Mode &mode : MODES)
        benchmark::RegisterBenchmark((std::string("lineAssembly/") + mode.name).c_str(), lineAssembly, &mode)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
