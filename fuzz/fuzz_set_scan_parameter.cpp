// Fuzzes SetScanParameter through the real setup path: each input is a scan
// request record (42 bytes; shorter inputs are padded with zeros) given to
// the library attached to the in-process virtual scanner, initialised once.
// Checks: a request outside the scanner's limits is refused with 151 and no
// session; an accepted one opens exactly one session with a consistent
// geometry; the busy count always comes back; nothing crashes or leaks.
#include <cstring>
#include <memory>
#include <string>

#include "api/shared_state.h"
#include "do418z.h"
#include "fuzz_support.h"
#include "sim/virtual_scanner.h"
#include "support/test_support.h"

namespace {

sim::VirtualScanner *scanner = nullptr;

// The limits a request must keep, worked out independently of the library:
// the preview conversion first (a 75 x 75 dpi or flagged preview below
// colour becomes a 24-bit colour request), then the area, resolution and
// mode checks against the scanner's capability values.
bool withinLimits(ScanParameters record) {
    if (record.width == 0 || record.height == 0) return false;
    const bool units2400 = (record.scanFlags & SP_UNITS_2400) != 0;
    const uint32_t u = units2400 ? 2400 : 300;
    const bool extended = (record.scanFlags & SP_EXTENDED) != 0;
    uint32_t xres = record.pixelsPerLine * u / record.width;
    uint32_t yres = record.lineCount * u / record.height;
    if (extended && (record.scanFlags & SP_FIXED_RESOLUTION)) {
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
    if (record.imageMode <= 1) return record.bitsPerPixel == 1;
    return record.bitsPerPixel >= 2;
}

void closeSession() {
    FUZZ_CHECK(StopScan() == 1, "StopScan failed: %u", process().lastError);
    FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "StopScan left the session open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::VirtualScannerOptions options;
    options.speedFactor = sim::MAX_SPEED_FACTOR;
    std::string error;
    scanner = sim::startVirtualScanner(options, &error);
    FUZZ_CHECK(scanner != nullptr, "%s", error.c_str());
    sim::virtualScannerTrace(scanner).enabled = false;
    setenv("DO418Z_DEVICE_DIR", sim::virtualScannerDirectory(scanner).c_str(), 1);
    new testing_support::VirtualClock;  // every tick read advances 1 ms: no real waits
    FUZZ_CHECK(processAttach(), "attach failed");
    FUZZ_CHECK(InitializeScanner() == 1, "InitializeScanner failed: %u", process().lastError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ScanParameters record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data, size < sizeof record ? size : sizeof record);
    ScanParameters copy = record;
    process().lastError = 0;

    int32_t result = SetScanParameter(&record);
    const uint32_t code = process().lastError;
    const ScanWorkingState &scan = shared().scan;

    FUZZ_CHECK(std::memcmp(&copy, &record, sizeof record) == 0, "the caller's record was written");
    FUZZ_CHECK(shared().busyCount == 0, "busyCount %d", shared().busyCount);
    const bool limitsKept = withinLimits(record);
    if (result == 1) {
        FUZZ_CHECK(limitsKept, "a request outside the limits was accepted");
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
        closeSession();
    } else {
        FUZZ_CHECK(code == ERR_BAD_PARAMETERS, "refused with %u", code);
        FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "session left %d/%u",
                   shared().scanCount, process().sessionOpen);
    }
    return 0;
}
