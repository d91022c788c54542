// The entry discipline: interlocked changes of the shared busy and session
// counters, the two guards that decide whether a call may use the device
// (with their bounded spin on the tick counter) and the result convention.
#include "api/entry_guard.h"

#include <atomic>

#include "api/shared_state.h"
#include "do418z.h"
#include "platform/tick_clock.h"

// Other processes change the counters through their own mappings: only a
// lock-free atomic works across address spaces.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "interlocked counters need lock-free atomics");

namespace {

// The counters live in memory other processes change; every access goes
// through atomic_ref so that a spinning read is really repeated.
std::atomic_ref<int32_t> busyCounter() {
    return std::atomic_ref<int32_t>(shared().busyCount);
}

std::atomic_ref<int32_t> scanCounter() {
    return std::atomic_ref<int32_t>(shared().scanCount);
}

// Spins until busyCount reads 0 (0) or ENTRY_WAIT_MS have passed since the
// first tick read (150). A session opened by the call that was waited for
// refuses too: passing then would put this call on the device in the middle
// of another process's scan.
int waitForIdle() {
    uint32_t start = tickCount();
    for (;;) {
        if (busyValue() == 0) return scanValue() == 0 ? 0 : ERR_BUSY;
        if (tickCount() - start >= ENTRY_WAIT_MS) return ERR_BUSY;
    }
}

}  // namespace

void busyIncrement() {
    busyCounter().fetch_add(1);
}

void busyDecrement() {
    busyCounter().fetch_sub(1);
}

void scanIncrement() {
    scanCounter().fetch_add(1);
}

void scanDecrement() {
    scanCounter().fetch_sub(1);
}

int32_t busyValue() {
    return busyCounter().load(std::memory_order_acquire);
}

int32_t scanValue() {
    return scanCounter().load(std::memory_order_acquire);
}

int deviceGuard() {
    int32_t busy = busyValue();
    int32_t scan = scanValue();
    if (busy == 0 && scan == 0) return 0;
    if (busy == 1 && scan == 0) return waitForIdle();
    return ERR_BUSY;
}

int calibrationGuard() {
    int32_t busy = busyValue();
    int32_t scan = scanValue();
    if (busy == 0 && scan == 0) return 0;
    if (scan != 0) return ERR_BUSY;
    return waitForIdle();
}

int32_t entryResult(int code) {
    if (code == 0) return 1;
    process().lastError = static_cast<uint32_t>(code);
    return 0;
}

int deviceAvailable() {
    return process().attached ? 0 : ERR_DEVICE_IO;
}
