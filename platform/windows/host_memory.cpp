// Work and scan buffers on Windows: movable global memory, zero-filled and
// locked for as long as the block lives; the size of physical memory from
// GlobalMemoryStatus. A test can make the n-th allocation from now fail.
#include "platform/host_memory.h"

#include <atomic>
#include <windows.h>

namespace {

std::atomic<uint32_t> failureCountdown{0};   // 0: no failure armed
std::atomic<uint32_t> allocationsCounted{0};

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
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes == 0 ? 1 : bytes);
    if (memory == nullptr) return nullptr;
    void *block = GlobalLock(memory);
    if (block == nullptr) GlobalFree(memory);
    return block;
}

void hostFree(void *block) {
    if (block == nullptr) return;
    HGLOBAL memory = GlobalHandle(block);
    if (memory == nullptr) return;
    GlobalUnlock(memory);
    GlobalFree(memory);
}

uint32_t setAllocFailureCountdown(uint32_t n) {
    failureCountdown.store(n);
    return allocationsCounted.exchange(0);
}

uint64_t physicalMemoryBytes() {
    MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return status.dwTotalPhys;
}
