// Ordinary allocation for work and scan buffers, with a countdown that tests
// use to make the n-th allocation fail; and the size of physical memory.
#pragma once
#include <cstddef>
#include <cstdint>

// A zero-filled block of bytes (at least 1), or null when allocation fails.
void *hostAlloc(size_t bytes);
// Frees a block from hostAlloc; null is ignored.
void hostFree(void *block);

// Test hook: the n-th allocation from now fails (n = 1: the next one);
// 0 disables. Returns how many allocations were counted since the last call.
uint32_t setAllocFailureCountdown(uint32_t n);

// The system's allocator behind hostAlloc (platform/<system>/host_memory.cpp):
// a zero-filled block of `bytes` (at least 1), or null.
void *systemAlloc(size_t bytes);
// Physical memory of the machine in bytes.
uint64_t physicalMemoryBytes();
