// StartScan turns the session SetScanParameter prepared into a running scan
// (calibration, carriage, tone tables, scan registers, buffers, the chip's
// scan command and the reader thread); SetScanBlockSizes bounds its ring.
#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "calibration/calibration.h"
#include "datapath/reader_thread.h"
#include "datapath/scan_buffers.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/bridge.h"
#include "platform/host_memory.h"
#include "platform/tick_clock.h"
#include "setup/scan_setup.h"
#include "setup/tone_tables.h"

namespace {

// Bit 5 of register 88 is cleared just before the scan command.
int enterScanMode() {
    uint8_t control = 0;
    if (int error = readRegister(REG_SCAN_CONTROL, &control)) return error;
    return writeRegister(REG_SCAN_CONTROL, static_cast<uint8_t>(control & ~SCAN_IDLE_BIT));
}

// Everything up to the scan command; stops at the first failure.
int prepareAndStart() {
    // Every buffer below is sized from the raw line, the delivered line and
    // the line counts; line assembly stays inside them only for a layout
    // the setup accepted. Checked before anything moves.
    if (!scanLayoutFits(shared().scan)) return ERR_BAD_PARAMETERS;
    if (int error = ensureCalibration()) return error;
    if (int error = leaveHome()) return error;
    if (int error = uploadToneTables()) return error;
    if (int error = applyScanRegisters()) return error;
    if (int error = allocScaleTables()) return error;
    ScanWorkingState &scan = shared().scan;
    if (scan.halftoneMode == 2) {
        if (int error = allocDiffusionRows()) return error;
    }
    scan.blockBytes = ringBlockBytes(shared().requestedBlockBytes, scan.rawBytesPerLine, scan.blockBytes,
                                     physicalMemoryBytes());
    if (int error = allocScanBuffers()) return error;
    if (int error = enterScanMode()) return error;
    if (int error = resetChip()) return error;
    return writeRegister(REG_COMMAND, CMD_SCAN);
}

// A failed start holds no buffer and closes the session: the caller sets
// the scan up again. No stop is sent to the scanner.
int32_t failStart() {
    freeScanBuffers();
    busyDecrement();
    if (process().sessionOpen != 0) {
        process().sessionOpen = 0;
        scanDecrement();
    }
    return 0;
}

}  // namespace

extern "C" int32_t StartScan(void) {
    const bool ownSession = process().sessionOpen != 0;
    if (!ownSession) {
        if (int error = enterDeviceGuard()) return entryResult(error);
        busyDecrement();
        // No session of this process: there is no scan set up to start, and
        // a scan started here could never be stopped (StopScan ends only a
        // session's scan). Refused, nothing changed.
        return entryResult(ERR_BAD_PARAMETERS);
    }
    // Started already: a second start would free the ring under the reader.
    if (readerRunning()) return entryResult(ERR_BUSY);
    busyIncrement();
    if (int error = prepareAndStart()) {
        process().lastError = static_cast<uint32_t>(error);
        return failStart();
    }
    if (!startReader()) return failStart();
    waitForFirstData(tickCount());
    busyDecrement();
    return 1;
}

extern "C" int32_t _StartScan(void) {
    return StartScan();
}

extern "C" int32_t SetScanBlockSizes(uint32_t bytes) {
    shared().requestedBlockBytes = bytes;
    return 1;
}

extern "C" int32_t _SetScanBlockSizes(uint32_t bytes) {
    return SetScanBlockSizes(bytes);
}
