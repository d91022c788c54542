// Work and scan buffers come from the ordinary heap, zero-filled. A test can
// make the n-th allocation from now fail, to reach every out-of-memory path.
#include "platform/host_memory.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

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
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void hostFree(void *block) {
    std::free(block);
}

uint32_t setAllocFailureCountdown(uint32_t n) {
    failureCountdown.store(n);
    return allocationsCounted.exchange(0);
}

uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}
