// Work and scan buffers on Windows: movable global memory, zero-filled and
// locked for as long as the block lives; the size of physical memory from
// GlobalMemoryStatus.
#include "platform/host_memory.h"

#include <windows.h>

void *systemAlloc(size_t bytes) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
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

uint64_t physicalMemoryBytes() {
    MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return status.dwTotalPhys;
}
