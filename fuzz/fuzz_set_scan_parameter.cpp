// Fuzzes SetScanParameter and the whole scan behind it through the real
// setup and data path: each input is a scan request record (42 bytes;
// shorter inputs are padded with zeros, a 43rd byte picks the ReadScan
// pieces) given to the library attached to the in-process virtual scanner,
// initialised once. Every field is explored, every flag bit, both override
// resolutions, pixel and line counts apart from the area, every mode, depth
// and source; the sizes are folded into small ranges (foldRecord) so that
// each accepted request is scanned in a moment.
// Checks: a request outside the scanner's limits is refused with 151 and no
// session; an accepted one opens exactly one session with a consistent
// geometry, and then StartScan, ReadScan to the last byte (in pieces) and
// StopScan all succeed, reading and writing only inside the scan's buffers
// (AddressSanitizer); the busy count always comes back; nothing crashes or
// leaks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/shared_state.h"
#include "do418z.h"
#include "fuzz_support.h"
#include "platform/tick_clock.h"
#include "sim/virtual_scanner.h"

namespace {

sim::VirtualScanner *scanner = nullptr;

// The library's clock: one millisecond per read (so the reader's polling
// drives it, on every thread) plus 25 for every real one, so that what the
// library sleeps through in real steps (the pause of a long scan, a wait
// for a line that never comes) passes 25 times as fast. A healthy scan
// would need a stall of a whole second on the host to reach its 25000 ms
// limit. The virtual scanner runs at full speed.
constexpr uint32_t REAL_SPEED = 25;

struct FuzzClock {
    std::atomic<uint32_t> reads{1000};
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    static uint32_t tick(void *context) {
        auto *clock = static_cast<FuzzClock *>(context);
        const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                clock->origin);
        return clock->reads.fetch_add(1) + static_cast<uint32_t>(real.count()) * REAL_SPEED;
    }
};

// A field above its bound is taken modulo bound + 1; values within it
// (the seeds') stay as they are.
uint16_t fold(uint16_t value, uint32_t bound) {
    return value <= bound ? value : static_cast<uint16_t>(value % (bound + 1));
}

// Small areas and counts, so that a scan is quick, but still reaching past
// what the scanner allows (the refusals are checked too): width up to a
// quarter inch, height up to 1/8 inch, left and top anywhere on the glass
// and a little past, pixel and line counts up to twice what 600 x 1200 dpi
// give over the widest and highest area; the overrides, flags, modes,
// depths and sources as they come.
void foldRecord(ScanParameters &record) {
    const uint32_t unit = (record.scanFlags & SP_UNITS_2400) != 0 ? 8 : 1;
    record.width = fold(record.width, 75 * unit);
    record.height = fold(record.height, 38 * unit);
    record.left = fold(record.left, 2552 * unit);
    record.top = fold(record.top, 4200 * unit);
    record.pixelsPerLine = fold(record.pixelsPerLine, 2 * 75 * 2);
    record.lineCount = fold(record.lineCount, 2 * 38 * 4);
}

// Bytes of one delivered line: the cropped or whole line, one bit per
// sample when halftoned, or a colour line reduced to grey or to bits.
uint32_t deliveredLineBytes(const ScanWorkingState &scan) {
    const uint32_t line = scan.cropActive ? scan.cropLineBytes : scan.outBytesPerLine;
    if (scan.colourMode == 4 && scan.colourReduce == 1) return line / 3;
    if (scan.colourMode == 4 && scan.colourReduce >= 2) return (line / 3 + 7) / 8;
    if (scan.halftoneMode != 0) return line / 8;
    return line;
}

// Scans larger than this are set up and stopped but not read (none of the
// folded records comes near it; a bound on the time of one input).
constexpr uint32_t SCAN_BYTES_LIMIT = 4u << 20;

// StartScan, then ReadScan of every byte the scan yields in pieces of 1 to
// two lines and a bit (sizes from `seed`); closeSession stops the scan.
void scanToTheEnd(uint8_t seed) {
    const ScanWorkingState &scan = shared().scan;
    if (scan.rawTotalBytes > SCAN_BYTES_LIMIT) return;
    const uint32_t lineBytes = deliveredLineBytes(scan);
    const uint32_t total = lineBytes * scan.outLines;
    FUZZ_CHECK(StartScan() == 1, "StartScan failed: %u", process().lastError);
    std::vector<uint8_t> image(total);
    uint32_t done = 0;
    uint32_t state = seed * 2654435761u + 1;
    while (done < total) {
        state = state * 1103515245u + 12345u;
        const uint32_t piece = std::min(total - done, 1 + (state >> 8) % (2 * lineBytes + 3));
        FUZZ_CHECK(ReadScan(0, image.data() + done, piece) == 1, "ReadScan failed at byte %u of %u: %u", done,
                   total, process().lastError);
        done += piece;
    }
}

// The limits a request must keep, worked out independently of the library:
// the preview conversion first (a 75 x 75 dpi or flagged preview below
// colour becomes a 24-bit colour request), then the area, resolution and
// mode checks against the scanner's capability values.
bool withinLimits(ScanParameters record) {
    if (record.width == 0 || record.height == 0) return false;
    const bool units2400 = (record.scanFlags & SP_UNITS_2400) != 0;
    const uint32_t u = units2400 ? 2400 : 300;
    const bool extended = (record.scanFlags & SP_EXTENDED) != 0;
    const bool fixed = extended && (record.scanFlags & SP_FIXED_RESOLUTION) != 0;
    uint32_t xres = record.pixelsPerLine * u / record.width;
    uint32_t yres = record.lineCount * u / record.height;
    if (fixed) {
        xres = record.xResolutionOverride;
        yres = record.yResolutionOverride;
    }
    const bool preview = (extended && (record.scanFlags & SP_PREVIEW)) || (xres == 75 && yres == 75);
    if (preview && record.imageMode < 4) {
        record.imageMode = 4;
        record.bitsPerPixel = 24;
    }
    uint32_t maxWidth, maxLength;
    if (record.source == 0 || record.source == 2) {
        maxWidth = 2552;
        maxLength = 3508;
    } else if (record.source == 1) {
        maxWidth = 2552;
        maxLength = 4200;
    } else {
        return false;
    }
    const uint32_t scale = units2400 ? 8 : 1;
    if (uint32_t{record.left} + record.width > maxWidth * scale) return false;
    if (uint32_t{record.top} + record.height > maxLength * scale) return false;
    if (record.pixelsPerLine > record.width * 600u / u) return false;
    if (record.lineCount > record.height * 1200u / u) return false;
    if (record.imageMode > 5) return false;
    if (record.imageMode <= 1 ? record.bitsPerPixel != 1 : record.bitsPerPixel < 2) return false;

    // The lines must be made from what the chip reads, by dropping samples
    // and lines only. Down the page the motor reads lineCount x class /
    // yres lines (class: 75, 100, 150, 200, 300, 400, 600, above 600 dpi
    // 1200).
    auto classOf = [](uint32_t dpi, uint32_t top) {
        for (uint32_t c : {75u, 100u, 150u, 200u, 300u, 400u, 600u})
            if (dpi <= c) return c;
        return top;
    };
    if (yres == 0) return false;
    if (record.lineCount > uint64_t{record.lineCount} * classOf(yres, 1200) / yres) return false;
    // Across, a line at the horizontal class holds width x class / inch
    // samples and a trailing byte; the delivered line (one plane in colour)
    // must fit in it. A derived resolution moves up a class when that is
    // what the truncated xres lacks; overrides do not. Long scans (the far
    // end of the glass) are widened first and not modelled here.
    const bool longScan = (uint32_t{record.top} + record.height) * (8 / scale) >= 27824;
    if (longScan) return true;
    uint32_t depth = record.bitsPerPixel;
    if (record.imageMode == 1 || record.imageMode == 4) depth = 8;
    const uint64_t lineBytes = uint64_t{record.pixelsPerLine} * depth / 8;
    auto rawBytes = [&](uint32_t c) { return uint64_t{record.width} * c / u * depth / 8 + 1; };
    uint32_t optical = classOf(xres, 600);
    if (!fixed && lineBytes > rawBytes(optical)) optical = classOf(xres + 1, 600);
    return lineBytes <= rawBytes(optical);
}

void closeSession() {
    FUZZ_CHECK(StopScan() == 1, "StopScan failed: %u", process().lastError);
    FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "StopScan left the session open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::VirtualScannerOptions options;
    options.speedFactor = sim::MAX_SPEED_FACTOR;
    options.noiseless = true;
    std::string error;
    scanner = sim::startVirtualScanner(options, &error);
    FUZZ_CHECK(scanner != nullptr, "%s", error.c_str());
    sim::virtualScannerTrace(scanner).enabled = false;
    setenv("DO418Z_DEVICE_DIR", sim::virtualScannerDirectory(scanner).c_str(), 1);
    auto *clock = new FuzzClock;
    setTickSource(&FuzzClock::tick, clock);
    FUZZ_CHECK(processAttach(), "attach failed");
    FUZZ_CHECK(InitializeScanner() == 1, "InitializeScanner failed: %u", process().lastError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ScanParameters record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    foldRecord(record);
    const uint8_t pieces = size > sizeof record ? data[sizeof record] : 0;
    ScanParameters copy = record;
    process().lastError = 0;

    int32_t result = SetScanParameter(&record);
    const uint32_t code = process().lastError;
    const ScanWorkingState &scan = shared().scan;

    FUZZ_CHECK(std::memcmp(&copy, &record, sizeof record) == 0, "the caller's record was written");
    FUZZ_CHECK(shared().busyCount == 0, "busyCount %d", shared().busyCount);
    const bool limitsKept = withinLimits(record);
    if (result == 1) {
        FUZZ_CHECK(code == 0, "success with lastError %u", code);
        FUZZ_CHECK(shared().scanCount == 1 && process().sessionOpen == 1, "session %d/%u", shared().scanCount,
                   process().sessionOpen);
        FUZZ_CHECK(uint32_t{scan.rawLines} * scan.rawBytesPerLine == scan.rawTotalBytes,
                   "rawLines %u x rawBytesPerLine %u != rawTotalBytes %u", scan.rawLines, scan.rawBytesPerLine,
                   scan.rawTotalBytes);
        FUZZ_CHECK(scan.rawBytesLeft == scan.rawTotalBytes, "rawBytesLeft %u", scan.rawBytesLeft);
        FUZZ_CHECK(scan.rawLines >= scan.leadLines, "rawLines %u < leadLines %u", scan.rawLines, scan.leadLines);
        FUZZ_CHECK(scan.outLines == record.lineCount, "outLines %u", scan.outLines);
        FUZZ_CHECK(scan.rawBytesPerLine >= 1, "empty raw line");
        if (scan.cropActive) {
            const uint32_t planes = scan.colourMode == 4 ? 3 : 1;
            FUZZ_CHECK(uint32_t{scan.cropCount} * scan.scanDepth / 8 * planes == scan.cropLineBytes,
                       "cropLineBytes %u", scan.cropLineBytes);
            FUZZ_CHECK(scan.cropLineBytes <= scan.outBytesPerLine, "crop of %u bytes from lines of %u",
                       scan.cropLineBytes, scan.outBytesPerLine);
        }
        // A second request inside the session is refused and changes nothing.
        ScanWorkingState before = scan;
        FUZZ_CHECK(SetScanParameter(&record) == 0 && process().lastError == ERR_BUSY, "second request: %u",
                   process().lastError);
        FUZZ_CHECK(std::memcmp(&before, &shared().scan, sizeof before) == 0, "refused request changed the scan");
        // The scan first: what a request outside the limits does to the
        // data path is the finding that matters most.
        scanToTheEnd(pieces);
        FUZZ_CHECK(limitsKept, "a request outside the limits was accepted");
        closeSession();
    } else {
        FUZZ_CHECK(code == ERR_BAD_PARAMETERS, "refused with %u", code);
        FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "session left %d/%u",
                   shared().scanCount, process().sessionOpen);
    }
    return 0;
}
