// The entry discipline shared by the exported calls: the busy and session
// counters, the guards with their 500 ms wait, and the result convention.
#pragma once
#include <cstdint>

constexpr uint32_t ENTRY_WAIT_MS = 500;

// Interlocked changes and plain reads of the shared counters.
void busyIncrement();
void busyDecrement();
void scanIncrement();
void scanDecrement();
int32_t busyValue();
int32_t scanValue();

// 0 when the call may use the device, else 150. Touches no counter.
int deviceGuard();
int calibrationGuard();

// Result convention of the entry points: stores a non-zero code in
// lastError and returns 0; returns 1 for 0.
int32_t entryResult(int code);

// 0 when this process has its device, else 155 (the library was loaded but
// no device answered).
int deviceAvailable();
