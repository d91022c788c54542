// Work and scan buffers on Linux come from the ordinary heap, zero-filled;
// the size of physical memory from sysconf.
#include "platform/host_memory.h"

#include <cstdlib>
#include <unistd.h>

void *systemAlloc(size_t bytes) {
    return std::calloc(bytes, 1);
}

void hostFree(void *block) {
    std::free(block);
}

uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}
