// Threads, locks and wake-ups, and the process's identity: what the entry
// discipline and the scan reader need from the system. Linux builds them on
// the C++ threads and POSIX (platform/linux/thread.cpp), Windows on its own
// thread, critical-section and condition calls (platform/windows/thread.cpp).
#pragma once
#include <cstdint>

#include "platform_records.h"  // PlatformLock of the platform being built

// ---- a lock that needs no construction ----
// A zero-initialised or default PlatformLock is ready for use, and it needs no
// destruction: the entry points may run while the library is being loaded or
// unloaded. Not recursive.
void lockTake(PlatformLock &lock);
void lockRelease(PlatformLock &lock);
// Makes the lock free again without releasing it: for the child of fork(),
// whose copy may have been taken by a thread that does not exist there.
void lockForget(PlatformLock &lock);

// ---- threads ----
struct PlatformThread;  // process-local, owned by whoever started it

// Starts body(argument) on a new thread at the highest priority the system
// grants this process (the scan reader must keep the device's FIFO from
// overflowing). Null when no thread could be made.
PlatformThread *threadStart(void (*body)(void *), void *argument);
// Waits for the thread's end and frees its record.
void threadJoin(PlatformThread *thread);
// A number that names the thread while it runs.
uint32_t threadId(const PlatformThread *thread);

// ---- wake-ups: a lock with a condition ----
struct PlatformWakeup;

constexpr uint32_t WAIT_NO_LIMIT = 0xFFFFFFFFu;

// Null when the system has no memory for it.
PlatformWakeup *wakeupCreate();
void wakeupDestroy(PlatformWakeup *wakeup);
void wakeupLock(PlatformWakeup *wakeup);
void wakeupUnlock(PlatformWakeup *wakeup);
// Called with the lock held: sleeps (releasing the lock) until ready(context)
// holds or limitMs of real time have passed (WAIT_NO_LIMIT: no limit), and
// returns ready's last answer with the lock held again. The limit is real
// time, never the library's replaceable tick counter.
bool wakeupWait(PlatformWakeup *wakeup, uint32_t limitMs, bool (*ready)(void *context), void *context);
// Wakes every waiter; called after the change, lock released or not.
void wakeupAll(PlatformWakeup *wakeup);

// ---- the process ----
uint32_t currentProcessId();
// Runs handler in the child after a fork(). A platform without fork never
// calls it. False when the handler could not be installed.
bool onForkChild(void (*handler)());
