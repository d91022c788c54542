// The entry discipline: interlocked changes of the shared busy and session
// counters, the guards that decide whether a call may use the device (with
// their bounded wait on the tick counter), the take-over of counters left by
// a process that died, and the result convention.
//
// Two things make the counters trustworthy between processes:
// - a call enters with a compare-and-swap of busyCount from 0 to 1, so the
//   check and the increment are one step;
// - a process raises a counter only while it holds the device hold, a lock
//   the kernel keeps for it on the shared block and drops when it dies. A
//   process that gets the hold and still finds counters raised knows that
//   whoever raised them is gone: the lock decides liveness without process
//   ids and grants the take-over to exactly one process.
// Within one process the calls of several threads share that lock; a small
// process-local lock keeps this process's share of the counters (holdUnits)
// in step with the lock.
#include "api/entry_guard.h"

#include <atomic>

#include "api/dead_holder.h"
#include "api/shared_state.h"
#include "do418z.h"
#include "platform/thread.h"
#include "platform/tick_clock.h"

// Other processes change the counters through their own mappings: only a
// lock-free atomic works across address spaces.
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "interlocked counters need lock-free atomics");

namespace {

// Constant-initialised and trivially destroyed: entry points may run while
// the library is being loaded or unloaded.
PlatformLock holdLock;
// Units of busyCount and scanCount raised by this process and not yet
// lowered; the device hold is kept while it is above 0. Under holdLock.
int32_t holdUnits = 0;

struct HoldScope {
    HoldScope() { lockTake(holdLock); }
    ~HoldScope() { lockRelease(holdLock); }
    HoldScope(const HoldScope &) = delete;
    HoldScope &operator=(const HoldScope &) = delete;
};

// The counters live in memory other processes change; every access goes
// through atomic_ref so that a spinning read is really repeated.
std::atomic_ref<int32_t> busyCounter() {
    return std::atomic_ref<int32_t>(shared().busyCount);
}

std::atomic_ref<int32_t> scanCounter() {
    return std::atomic_ref<int32_t>(shared().scanCount);
}

// Under holdLock: one more unit for this process, taking the hold with the
// first. The callers of the raising operations hold the device already, so
// the hold is either ours or free.
void addUnit() {
    if (holdUnits == 0) holdTryTake();
    ++holdUnits;
}

// Under holdLock, after the counter was lowered: the hold goes with the
// last unit. A counter lowered by a process that never raised it (a test
// giving back what a dead process left) takes no unit away.
void dropUnit() {
    if (holdUnits == 0) return;
    if (--holdUnits == 0) holdRelease();
}

enum class Rule { Device, Calibration, IdleOnly };

// What one look at the device decided.
enum Attempt { PASSED, WAIT, REFUSED, FAILED };

// The rules of the guards, applied to counters that a live holder raised.
Attempt decide(Rule rule, bool first, int32_t busy, int32_t scan) {
    if (rule == Rule::IdleOnly || scan != 0) return REFUSED;
    if (rule == Rule::Device && first && busy > 1) return REFUSED;
    return WAIT;
}

// One look: takes the device when it is free (or held by a process that is
// gone, after bringing the device back), else says whether to wait.
Attempt attemptEntry(Rule rule, bool first, int *failure) {
    HoldScope scope;
    // A process without the shared block has only its own calls to meet.
    bool ours = holdUnits > 0 || !process().attached;
    if (!ours && !holdTryTake()) {
        // A live process holds the device; between its calls of a session,
        // or for the moment it takes or gives back the hold, the counters
        // may read 0: that is a call in progress too.
        int32_t busy = busyValue();
        int32_t scan = scanValue();
        if (busy == 0 && scan == 0) return rule == Rule::IdleOnly ? REFUSED : WAIT;
        return decide(rule, first, busy, scan);
    }
    // Read only now that the hold is taken: a holder that lowered its
    // counters and let go a moment ago must not look like a dead one.
    int32_t busy = busyValue();
    int32_t scan = scanValue();
    if (!ours && (busy != 0 || scan != 0)) {
        // The hold was free, so whoever raised these is gone.
        if (int error = takeOverDeadHolder()) {
            holdRelease();
            *failure = error;
            return FAILED;
        }
        busy = 0;
        scan = 0;
    }
    int32_t idle = 0;
    if (scan == 0 && busyCounter().compare_exchange_strong(idle, 1)) {
        ++holdUnits;
        return PASSED;
    }
    if (!ours) holdRelease();
    return decide(rule, first, busy == 0 ? idle : busy, scan);
}

int enter(Rule rule) {
    int failure = 0;
    uint32_t start = 0;
    for (bool first = true;; first = false) {
        switch (attemptEntry(rule, first, &failure)) {
            case PASSED: return 0;
            case REFUSED: return ERR_BUSY;
            case FAILED: return failure;
            case WAIT: break;
        }
        if (first) start = tickCount();
        else if (tickCount() - start >= ENTRY_WAIT_MS) return ERR_BUSY;
        // Between two looks the processor goes to the holder, which needs
        // it to finish its call; a look every millisecond still sees the
        // device free at once. A virtual clock advances only when read, so
        // it is spun on.
        if (!tickSourceReplaced()) sleepMs(1);
    }
}

}  // namespace

int enterDeviceGuard() {
    return enter(Rule::Device);
}

int enterCalibrationGuard() {
    return enter(Rule::Calibration);
}

int enterIfIdle() {
    return enter(Rule::IdleOnly);
}

bool enterSessionCall() {
    HoldScope scope;
    if (process().sessionOpen == 0 || holdUnits == 0) return false;
    int32_t idle = 0;
    if (!busyCounter().compare_exchange_strong(idle, 1)) return false;
    ++holdUnits;
    return true;
}

void busyIncrement() {
    HoldScope scope;
    addUnit();
    busyCounter().fetch_add(1);
}

void busyDecrement() {
    HoldScope scope;
    busyCounter().fetch_sub(1);
    dropUnit();
}

void scanIncrement() {
    HoldScope scope;
    addUnit();
    scanCounter().fetch_add(1);
}

void scanDecrement() {
    HoldScope scope;
    scanCounter().fetch_sub(1);
    dropUnit();
}

int32_t busyValue() {
    return busyCounter().load(std::memory_order_acquire);
}

int32_t scanValue() {
    return scanCounter().load(std::memory_order_acquire);
}

int32_t entryResult(int code) {
    if (code == 0) return 1;
    process().lastError = static_cast<uint32_t>(code);
    return 0;
}

int deviceAvailable() {
    return process().attached ? 0 : ERR_DEVICE_IO;
}

void forgetHolds() {
    // Runs in a fresh child of fork(): its copy of the lock may have been
    // taken by a thread that does not exist here.
    lockForget(holdLock);
    holdUnits = 0;
}
