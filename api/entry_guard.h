// The entry discipline shared by the exported calls: the busy and session
// counters, the guards with their 500 ms wait, and the result convention.
//
// A call enters the device in one atomic step (the guard's check and the
// increment of busyCount together), so two calls can never pass at once.
// Every raised counter belongs to the process that raised it; when that
// process is gone (killed, crashed) its counters are taken over by the next
// call that finds them, which brings the device back to a known state first.
#pragma once
#include <cstdint>

constexpr uint32_t ENTRY_WAIT_MS = 500;

// The entry of a call that uses the device. 0: the call now holds the device
// (busyCount raised for it; release with busyDecrement). Otherwise the code
// of the refusal (150, nothing changed) or of a failed recovery after a dead
// holder (its device code, nothing raised).
//
// deviceGuard rules: passes an idle device; with busyCount 1 and no session
// waits up to ENTRY_WAIT_MS for it to fall to 0; refuses anything else at
// once.
int enterDeviceGuard();
// calibrationGuard rules: refuses at once while a session is open, else
// waits up to ENTRY_WAIT_MS for busyCount to fall to 0, whatever its value.
int enterCalibrationGuard();
// Never waits: passes only when nothing holds the device (the button calls).
int enterIfIdle();
// A call inside this process's own scan session, which holds the device
// already: true when no other call of the process is using it (busyCount
// was 0 and is now raised for this call; release with busyDecrement). False,
// nothing changed, without a session of this process or while another of
// its calls runs. Never waits.
bool enterSessionCall();

// Interlocked changes and plain reads of the shared counters.
// busyIncrement and scanIncrement are for a process that already holds the
// device (its scan session, or a call that entered above).
void busyIncrement();
void busyDecrement();
void scanIncrement();
void scanDecrement();
int32_t busyValue();
int32_t scanValue();

// Result convention of the entry points: stores a non-zero code in
// lastError and returns 0; returns 1 for 0.
int32_t entryResult(int code);

// 0 when this process has its device, else 155 (the library was loaded but
// no device answered).
int deviceAvailable();

// Forgets this process's share of the counters without touching them: for
// the child of fork(), which holds nothing of its parent's.
void forgetHolds();
