// ReadScan and the line assembly behind it: raw lines come from the reader
// thread's ring (or, with no reader, from the FIFO read here into the ring),
// lead lines and vertically dropped lines are skipped, and each kept line is
// scaled, cropped, halftoned or interleaved and reduced in place before its
// bytes are handed out in pieces of whatever size the caller asks for.
#include <atomic>
#include <cstring>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/line_convert.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/onboard_memory.h"
#include "setup/scan_setup.h"

int nextLine(uint8_t **line, uint32_t *length);
int nextColourLine(uint8_t **line, uint32_t *length);

namespace {

constexpr uint16_t DIFFUSION = 2;

// Read and written through one atomic view: a ReadScan may run while
// another thread of the process reads its status.
std::atomic_ref<uint32_t> lastError() {
    return std::atomic_ref<uint32_t>(process().lastError);
}

// Everything line assembly reads or writes is held: a scan was started by
// this process and not stopped. Without it a call would read released (or
// never allocated) buffers.
bool scanRunning() {
    const ScanWorkingState &scan = shared().scan;
    if (!process().sessionOpen) return false;
    if (scan.ringBuffer == nullptr || scan.hScaleTable == nullptr || scan.vScaleTable == nullptr) return false;
    if (scan.rawBytesPerLine == 0) return false;
    if (scan.colourMode == COLOUR_MODE && scan.colourLine == nullptr) return false;
    if (scan.halftoneMode == DIFFUSION &&
        (scan.errorRowPrev == nullptr || scan.errorRowCur == nullptr || scan.pixelRowPrev == nullptr ||
         scan.pixelRowCur == nullptr))
        return false;
    return true;
}

// The synchronous source: with no reader thread the ring is filled here, a
// whole ring (or the rest of the scan) at a time. A refill happens only when
// the next line is wanted, so the line handed out last (which may still be
// in the ring) is never overwritten before it has been taken. Once every raw
// byte has been read and taken the source fails at once with 173: asking for
// more than the scan yields must not wait or loop.
int takeSyncLine(uint8_t **line) {
    ScanWorkingState &scan = shared().scan;
    ConsumerState &state = consumer();
    const uint32_t lineBytes = scan.rawBytesPerLine;
    if (scan.ringFill < lineBytes) {
        if (scan.rawBytesLeft == 0) return ERR_DATA_TIMEOUT;
        const uint32_t n = scan.ringBytes < scan.rawBytesLeft ? scan.ringBytes : scan.rawBytesLeft;
        if (int error = drainFifo(scan.ringBuffer, n)) return error;
        scan.ringFill = n;
        scan.rawBytesLeft -= n;
        state.syncCursor = scan.ringBuffer;
        if (scan.rawBytesLeft == 0) {
            if (int error = endOfScanStop()) return error;
            scan.scanDone = 1;
        }
        if (scan.ringFill < lineBytes) {
            // A tail shorter than a line cannot be a line.
            scan.ringFill = 0;
            return ERR_DATA_TIMEOUT;
        }
    }
    *line = state.syncCursor;
    state.syncCursor += lineBytes;
    scan.ringFill -= lineBytes;
    return 0;
}

int takeRawLine(uint8_t **line) {
    if (readerRunning()) {
        uint32_t length = 0;
        return fetchRawLine(line, &length);
    }
    return takeSyncLine(line);
}

// The next keep mark of the vertical table.
uint8_t nextVerticalMark() {
    ScanWorkingState &scan = shared().scan;
    return scan.vScaleTable[scan.vScaleCursor++] != 0;
}

// Lead lines dropped, then the next raw line; outside colour also the
// lines the vertical table drops (in colour the decision is taken per
// colour line, by the caller).
int takeKeptLine(uint8_t **raw) {
    ScanWorkingState &scan = shared().scan;
    while (scan.leadLines != 0) {
        scan.leadLines = static_cast<uint16_t>(scan.leadLines - 1);
        if (int error = takeRawLine(raw)) return error;
    }
    if (int error = takeRawLine(raw)) return error;
    if (scan.colourMode != COLOUR_MODE) {
        while (!nextVerticalMark()) {
            if (int error = takeRawLine(raw)) return error;
        }
    }
    return 0;
}

// Scaling, cropping and halftoning of a kept raw line in place; the length
// of the result (one plane in colour).
uint32_t convertLine(uint8_t *raw) {
    const ScanWorkingState &scan = shared().scan;
    scaleLine(raw);
    if (scan.cropActive) cropLine(raw);
    const uint32_t bytes = scan.cropActive ? scan.cropLineBytes : scan.outBytesPerLine;
    if (scan.halftoneMode != 0) {
        halftoneLine(raw);
        return bytes / 8;
    }
    return scan.colourMode == COLOUR_MODE ? bytes / 3 : bytes;
}

// One colour line from three planes, one vertical mark per colour line
// taken at its first plane (a dropped line drops all three planes; their
// conversion could change nothing delivered, so it is skipped, except that a
// halftoned line is always counted). With middleOnly the line is reduced to
// its middle component as it is assembled: planes 0 and 2 are passed over
// unconverted and plane 1 is reduced straight into the colour line, giving
// the bytes of interleaving all three and reducing the result.
int assembleColourLine(uint8_t **line, uint32_t *length, bool middleOnly) {
    ScanWorkingState &scan = shared().scan;
    ConsumerState &state = consumer();
    bool keep = true;
    uint32_t produced = 0;
    for (;;) {
        uint8_t *plane = nullptr;
        if (int error = takeKeptLine(&plane)) return error;
        state.planeIndex = static_cast<uint8_t>(state.planeIndex == 2 ? 0 : state.planeIndex + 1);
        if (state.planeIndex == 0) keep = nextVerticalMark();
        if (!keep) {
            if (scan.halftoneMode != 0) convertLine(plane);
            continue;
        }
        if (!middleOnly) {
            const uint32_t planeLength = convertLine(plane);
            interleavePlane(scan.colourLine, plane, state.planeIndex, planeLength);
            produced = 3 * planeLength;
        } else if (state.planeIndex == 1) {
            produced = reduceMiddlePlane(scan.colourLine, plane, convertLine(plane), scan.colourReduce);
        }
        if (state.planeIndex == 2) break;
    }
    *line = scan.colourLine;
    *length = produced;
    return 0;
}

// One ReadScan after the entry checks: 0, or the code that ends it (already
// stored in lastError).
int readScan(uint8_t *buffer, uint32_t count) {
    ScanWorkingState &scan = shared().scan;
    ConsumerState &state = consumer();
    uint32_t remaining = count;
    uint32_t pending = scan.pendingBytes;
    while (remaining > 0) {
        if (pending > 0) {
            const uint32_t piece = pending < remaining ? pending : remaining;
            std::memcpy(buffer, state.linePtr, piece);
            buffer += piece;
            state.linePtr += piece;
            pending -= piece;
            remaining -= piece;
            continue;
        }
        uint8_t *line = nullptr;
        uint32_t length = 0;
        int result;
        if (scan.colourMode == COLOUR_MODE && scan.colourReduce != 0 && scan.halftoneMode == 0) {
            result = assembleColourLine(&line, &length, true);
        } else if (scan.colourMode == COLOUR_MODE) {
            result = nextColourLine(&line, &length);
            if (result == 0 || result == ERR_BUSY) length = reduceColourLine(line, length, scan.colourReduce);
        } else {
            result = nextLine(&line, &length);
        }
        lastError().store(static_cast<uint32_t>(result));
        if (result != 0 && result != ERR_BUSY) {
            scan.pendingBytes = 0;
            return result;
        }
        state.linePtr = line;
        pending = length;
    }
    scan.pendingBytes = pending;
    return 0;
}

}  // namespace

int nextLine(uint8_t **line, uint32_t *length) {
    uint8_t *raw = nullptr;
    if (int error = takeKeptLine(&raw)) return error;
    *length = convertLine(raw);
    *line = raw;
    return 0;
}

int nextColourLine(uint8_t **line, uint32_t *length) {
    return assembleColourLine(line, length, false);
}

int32_t ReadScan(uint32_t reserved, uint8_t *buffer, uint32_t count) {
    // Nothing is read from the ring for a call that could not take the bytes.
    if (buffer == nullptr && count != 0) return entryResult(ERR_BAD_PARAMETERS);
    // The session's own process holds the device already; any other call
    // enters it through the guard, which also raises busyCount.
    if (process().sessionOpen) {
        busyIncrement();
    } else if (int refused = enterDeviceGuard()) {
        return entryResult(refused);
    }
    const uint32_t earlier = lastError().load();
    if (earlier != 0 && earlier != ERR_BUSY) {
        busyDecrement();
        return 0;
    }
    if (count == 0) {
        busyDecrement();
        return 1;
    }
    // Before StartScan or after StopScan no buffer is held: refused as a
    // call out of order, without touching any pointer of a released scan.
    if (!scanRunning()) {
        busyDecrement();
        return entryResult(ERR_BAD_PARAMETERS);
    }
    const int result = readScan(buffer, count);
    busyDecrement();
    return result == 0 ? 1 : 0;
}

int32_t _ReadScan(uint32_t reserved, uint8_t *buffer, uint32_t count) {
    return ReadScan(reserved, buffer, count);
}
