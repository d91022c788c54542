// The buffers of a running scan: the scaling tables, the error-diffusion
// rows, the size of the ring and the ring itself, and their release. Every
// pointer is null whenever its buffer is not held, so a release is always
// safe to repeat.
#include "datapath/scan_buffers.h"

#include <algorithm>

#include "api/shared_state.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/onboard_memory.h"
#include "setup/scan_setup.h"

namespace {

template <typename T>
void release(T *&buffer) {
    freeBuffer(buffer);
    buffer = nullptr;
}

// Source and target counts of the two tables; every count is a 16-bit value.
struct ScaleCounts {
    uint16_t hSource, hTarget, vSource, vTarget;
};

ScaleCounts scaleCounts(const ScanWorkingState &scan) {
    const uint16_t samples = static_cast<uint16_t>(scan.rawBytesPerLine - 1);
    const uint16_t lines = static_cast<uint16_t>(scan.rawLines - scan.leadLines);
    if (scan.colourMode == COLOUR_MODE) {
        return {samples, static_cast<uint16_t>(scan.outBytesPerLine / 3), static_cast<uint16_t>(lines / 3),
                scan.outLines};
    }
    if (scan.colourMode == 2 || scan.colourMode == 3) return {samples, scan.outBytesPerLine, lines, scan.outLines};
    // 0, 1 and every mode above colour count pixels of one bit.
    return {static_cast<uint16_t>(samples * 8), static_cast<uint16_t>(scan.outBytesPerLine * 8), lines,
            scan.outLines};
}

}  // namespace

void buildScaleTable(uint8_t *table, uint16_t n, uint16_t m) {
    for (uint16_t i = 0; i < n; ++i) table[i] = 0;
    table[0] = 1;
    // No source element, or at most one output: entry 0 is all there is
    // (the table always holds two spare bytes for it). m = 0 would otherwise
    // wrap remaining to 65535.
    if (n == 0 || m <= 1) return;
    uint16_t remaining = static_cast<uint16_t>(m - 1);
    uint16_t sourcesLeft = n;
    // 32 bits: with 1-bit lines n and m each reach 40800, and a 16-bit sum
    // acc + n would wrap and hand out outputs that do not exist.
    uint32_t acc = n;
    uint16_t pos = 0;
    for (;;) {
        if (acc < m) {
            table[pos] = static_cast<uint8_t>(table[pos] + 1);
            remaining = static_cast<uint16_t>(remaining - 1);
            acc += n;
            if (remaining == 0) return;
        } else {
            sourcesLeft = static_cast<uint16_t>(sourcesLeft - 1);
            pos = static_cast<uint16_t>(pos + 1);
            acc -= m;
            if (sourcesLeft == 0) {
                table[pos - 1] = static_cast<uint8_t>(table[pos - 1] + (remaining & 0xFF));
                return;
            }
        }
    }
}

int allocScaleTables() {
    ScanWorkingState &scan = shared().scan;
    if (scan.hScaleTable != nullptr) return 0;
    const ScaleCounts counts = scaleCounts(scan);
    auto *horizontal = static_cast<uint8_t *>(allocBuffer(uint32_t{counts.hSource} + 2));
    if (horizontal == nullptr) return ERR_NO_MEMORY;
    auto *vertical = static_cast<uint8_t *>(allocBuffer(uint32_t{counts.vSource} + 2));
    if (vertical == nullptr) {
        freeBuffer(horizontal);
        return ERR_NO_MEMORY;
    }
    scan.hScaleTable = horizontal;
    scan.vScaleTable = vertical;
    scan.vScaleCursor = 0;
    buildScaleTable(horizontal, counts.hSource, counts.hTarget);
    buildScaleTable(vertical, counts.vSource, counts.vTarget);
    return 0;
}

int allocDiffusionRows() {
    ScanWorkingState &scan = shared().scan;
    const uint32_t count = scan.outBytesPerLine;
    scan.errorRowPrev = static_cast<int16_t *>(allocBuffer(2 * count + 4));
    scan.errorRowCur = static_cast<int16_t *>(allocBuffer(2 * count + 4));
    scan.pixelRowPrev = static_cast<uint8_t *>(allocBuffer(count + 1));
    scan.pixelRowCur = static_cast<uint8_t *>(allocBuffer(count + 1));
    if (scan.errorRowPrev == nullptr || scan.errorRowCur == nullptr || scan.pixelRowPrev == nullptr ||
        scan.pixelRowCur == nullptr) {
        release(scan.errorRowPrev);
        release(scan.errorRowCur);
        release(scan.pixelRowPrev);
        release(scan.pixelRowCur);
        return ERR_NO_MEMORY;
    }
    // Entries 0..count+1 start at 0 (the blocks come zeroed; said here
    // because the diffusion relies on it, not on the allocator).
    std::fill(scan.errorRowPrev, scan.errorRowPrev + count + 2, int16_t{0});
    std::fill(scan.errorRowCur, scan.errorRowCur + count + 2, int16_t{0});
    return 0;
}

uint32_t ringBlockBytes(uint32_t requested, uint32_t rawBytesPerLine, uint32_t blockBytes,
                        uint64_t physicalBytes) {
    if (requested >= rawBytesPerLine) return requested;
    const uint64_t eighth = physicalBytes / 8;
    if (eighth >= blockBytes) return static_cast<uint32_t>(std::min<uint64_t>(eighth, RING_MEMORY_CAP));
    return blockBytes;
}

int allocScanBuffers() {
    ScanWorkingState &scan = shared().scan;
    const uint32_t lineBytes = scan.rawBytesPerLine;
    if (scan.colourMode == COLOUR_MODE && scan.colourLine == nullptr) {
        scan.colourLine = static_cast<uint8_t *>(allocBuffer(3 * lineBytes));
        if (scan.colourLine == nullptr) return ERR_NO_MEMORY;
    }
    if (scan.ringBuffer != nullptr) return 0;
    uint32_t size = std::min(scan.blockBytes, scan.rawTotalBytes);
    // A line of 0 bytes cannot be ringed (and would divide by zero below).
    if (lineBytes == 0 || size < lineBytes) {
        release(scan.colourLine);
        return ERR_NO_MEMORY;
    }
    for (;;) {
        size = size / lineBytes * lineBytes;
        if (auto *ring = static_cast<uint8_t *>(allocBuffer(size))) {
            scan.ringBuffer = ring;
            scan.ringBytes = size;
            scan.ringLines = size / lineBytes;
            return 0;
        }
        size >>= 1;
        if (size < lineBytes) {
            release(scan.colourLine);
            return ERR_NO_MEMORY;
        }
    }
}

void freeScanBuffers() {
    ScanWorkingState &scan = shared().scan;
    release(scan.ringBuffer);
    scan.ringBytes = 0;
    scan.ringLines = 0;
    release(scan.colourLine);
    release(scan.errorRowPrev);
    release(scan.errorRowCur);
    release(scan.pixelRowPrev);
    release(scan.pixelRowCur);
    release(scan.hScaleTable);
    release(scan.vScaleTable);
}
