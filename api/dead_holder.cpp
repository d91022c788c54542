// The take-over of a device whose holder died: the same stop a finished scan
// gets (chip stopped, FIFO emptied, lamps off, carriage home), then the shared
// counters and the dead process's scan state cleared. This is the one place
// where the entry discipline drives the chip itself.
#include "api/dead_holder.h"

#include <atomic>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "link/bridge.h"

namespace {

// The dead process may have stopped anywhere: inside the wake-up, between a
// register select and its data, in the middle of a FIFO stream or of a scan.
// Waking first, then a reset that stops every motion and empties the FIFO,
// then the registers and lamps as at the end of a scan; the carriage is sent
// home but not waited for (the next move waits for the home sensor itself).
int bringDeviceBack() {
    if (int error = wakeScanner()) return error;
    if (int error = resetChip()) return error;
    return parkAfterScan();
}

}  // namespace

void clearAbandonedSession() {
    SharedState &state = shared();
    ScanWorkingState &scan = state.scan;
    scan.ringBuffer = nullptr;
    scan.ringBytes = 0;
    scan.ringLines = 0;
    scan.ringFill = 0;
    scan.colourLine = nullptr;
    scan.hScaleTable = nullptr;
    scan.vScaleTable = nullptr;
    scan.vScaleCursor = 0;
    scan.errorRowPrev = nullptr;
    scan.errorRowCur = nullptr;
    scan.pixelRowPrev = nullptr;
    scan.pixelRowCur = nullptr;
    scan.pendingBytes = 0;
    scan.halftoneLine = 0;
    scan.dataStarted = 0;
    scan.scanDone = 0;
    scan.readerSuspended = 0;
    state.reader = ReaderThreadBlock{};
    std::atomic_ref<int32_t>(state.scanCount).store(0);
    std::atomic_ref<int32_t>(state.busyCount).store(0);
}

int takeOverDeadHolder() {
    if (int error = bringDeviceBack()) return error;
    clearAbandonedSession();
    return 0;
}
