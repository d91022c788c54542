// InitializeScanner: wake the scanner, bring it up, and on a cold chip (or a
// shared block created since the last full initialisation) run the full
// power-on path; otherwise only send the carriage home.
#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "calibration/calibration.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/bridge.h"

namespace {

// The power-on path: the chip is cold, or nothing was initialised since the
// shared block was made.
int fullInitialisation() {
    if (int error = fullBringUp()) return error;
    resetSharedScanState();
    // The state reset has cleared both calibration records; the lamps are
    // adjusted near home and the white strip fixes originY and stripOffset.
    if (int error = initialCalibration()) return error;
    if (int error = probeFifoSpeed()) return error;
    // Counted before the marker is set: a failure after this point still
    // leaves initCount raised, and the next call sees the chip cold and runs
    // the full path again.
    ++shared().initCount;
    if (int error = markChipInitialised()) return error;
    return switchLampsOff();
}

int initialise() {
    if (int error = wakeScanner()) return error;
    if (int error = shortBringUp()) return error;
    uint32_t cold = 1;
    if (int error = isChipCold(&cold)) return error;
    if (!cold && shared().initCount != 0) return startReturnHome();
    return fullInitialisation();
}

}  // namespace

extern "C" int32_t InitializeScanner(void) {
    // A running scan of this process ends first, as StopScan would end it
    // (its session closes too): the full path resets the shared scan state,
    // which would drop the buffers under a live reader thread. A session
    // without a started scan holds no buffers and stays open.
    if (readerRunning()) abandonScan();
    // A process inside its own scan session already holds the device.
    bool ownsDevice = process().sessionOpen != 0 && busyValue() != 0;
    if (int error = deviceAvailable()) return entryResult(error);
    if (ownsDevice) busyIncrement();
    else if (int error = enterDeviceGuard()) return entryResult(error);
    int result = initialise();
    // Kept for the calls that need what an initialisation finds (the white
    // strip): they report why it is missing.
    shared().initFailure = static_cast<uint32_t>(result);
    busyDecrement();
    return entryResult(result);
}

extern "C" int32_t _InitializeScanner(void) {
    return InitializeScanner();
}
