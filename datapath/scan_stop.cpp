// StopScan ends the session's scan from the caller's side (reader stopped
// and joined, buffers released, session closed); abandonScan does the same
// where the library itself must not leave a scan behind.
#include <atomic>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/reader_thread.h"
#include "datapath/scan_data.h"
#include "do418z.h"

namespace {

// 1, or 0 when the stop sent to a scanner without reader failed (its code
// is not stored), or when the reader failed and no fetch has reported it
// yet (its code in lastError).
int32_t endScan() {
    busyIncrement();
    int32_t result = 1;
    if (readerRunning()) {
        // A reader failure that no ReadScan reported (the scan was stopped
        // before the failure showed, or it came in the stop after the last
        // line) is this call's: the scan did not end as it should.
        if (int readerError = stopReader()) {
            process().lastError = static_cast<uint32_t>(readerError);
            result = 0;
        }
        freeScanBuffers();
    } else {
        freeScanBuffers();
        std::atomic_ref<uint32_t> scanDone(shared().scan.scanDone);
        if (scanDone.load() == 0) {
            result = endOfScanStop() == 0 ? 1 : 0;
            scanDone.store(1);
        }
    }
    busyDecrement();
    process().sessionOpen = 0;
    scanDecrement();
    return result;
}

}  // namespace

extern "C" int32_t StopScan(void) {
    if (process().sessionOpen == 0) return 1;
    return endScan();
}

extern "C" int32_t _StopScan(void) {
    return StopScan();
}

void abandonScan() {
    if (process().sessionOpen == 0) {
        // A reader always belongs to a session; this only guards the rule.
        if (readerRunning()) {
            stopReader();
            freeScanBuffers();
        }
        return;
    }
    endScan();
}

namespace {

// Unload ends a scan this process still holds (see setDetachHook).
[[maybe_unused]] const bool detachHookInstalled = (setDetachHook(&abandonScan), true);

}  // namespace
