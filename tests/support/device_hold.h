// Counters raised the way a live call or scan session of this process raises
// them (with the device hold), so that other calls see a live holder and not
// counters left by a process that died; lowered again at the end.
#pragma once
#include <cstdint>

#include "api/entry_guard.h"

namespace testing_support {

struct HeldCounters {
    int32_t busy;
    int32_t scan;
    HeldCounters(int32_t busyUnits, int32_t scanUnits) : busy(busyUnits), scan(scanUnits) {
        for (int32_t i = 0; i < busy; ++i) busyIncrement();
        for (int32_t i = 0; i < scan; ++i) scanIncrement();
    }
    ~HeldCounters() { release(); }
    void release() {
        for (; busy > 0; --busy) busyDecrement();
        for (; scan > 0; --scan) scanDecrement();
    }
    HeldCounters(const HeldCounters &) = delete;
    HeldCounters &operator=(const HeldCounters &) = delete;
};

}  // namespace testing_support
