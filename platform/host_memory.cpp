// Work and scan buffers, counted the same on every system: a test can make
// the n-th allocation from now fail, to reach every out-of-memory path. The
// block itself comes from the system's allocator (systemAlloc, in the
// platform's folder).
#include "platform/host_memory.h"

#include <atomic>

namespace {

std::atomic<uint32_t> failureCountdown{0};   // 0: no failure armed
std::atomic<uint32_t> allocationsCounted{0};

// True when this allocation is the one the countdown was armed for.
bool countdownFires() {
    uint32_t left = failureCountdown.load();
    while (left != 0) {
        if (failureCountdown.compare_exchange_weak(left, left - 1)) return left == 1;
    }
    return false;
}

}  // namespace

void *hostAlloc(size_t bytes) {
    allocationsCounted.fetch_add(1);
    if (countdownFires()) return nullptr;
    return systemAlloc(bytes == 0 ? 1 : bytes);
}

uint32_t setAllocFailureCountdown(uint32_t n) {
    failureCountdown.store(n);
    return allocationsCounted.exchange(0);
}
