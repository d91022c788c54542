// Threads and wake-ups on Windows: CreateThread with the thread raised to
// THREAD_PRIORITY_HIGHEST before it runs, a slim reader/writer lock for the
// lock that needs no construction, and a critical section with a condition
// variable for the wake-ups. There is no fork().
#include "platform/thread.h"

#include <new>
#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void *), "PlatformLock holds an SRWLOCK");

struct PlatformThread {
    HANDLE handle = nullptr;
    DWORD id = 0;
    void (*body)(void *) = nullptr;
    void *argument = nullptr;
};

struct PlatformWakeup {
    CRITICAL_SECTION section;
    CONDITION_VARIABLE changed;
};

namespace {

SRWLOCK *srwOf(PlatformLock &lock) {
    return reinterpret_cast<SRWLOCK *>(&lock.srw);
}

DWORD WINAPI threadEntry(void *parameter) {
    auto *thread = static_cast<PlatformThread *>(parameter);
    thread->body(thread->argument);
    return 0;
}

}  // namespace

void lockTake(PlatformLock &lock) {
    AcquireSRWLockExclusive(srwOf(lock));
}

void lockRelease(PlatformLock &lock) {
    ReleaseSRWLockExclusive(srwOf(lock));
}

void lockForget(PlatformLock &lock) {
    lock.srw = nullptr;
}

PlatformThread *threadStart(void (*body)(void *), void *argument) {
    auto *thread = new (std::nothrow) PlatformThread;
    if (thread == nullptr) return nullptr;
    thread->body = body;
    thread->argument = argument;
    // Created suspended so that it never runs a step at the normal priority.
    thread->handle = CreateThread(nullptr, 0, threadEntry, thread, CREATE_SUSPENDED, &thread->id);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    SetThreadPriority(thread->handle, THREAD_PRIORITY_HIGHEST);
    ResumeThread(thread->handle);
    return thread;
}

void threadJoin(PlatformThread *thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

uint32_t threadId(const PlatformThread *thread) {
    return thread->id;
}

PlatformWakeup *wakeupCreate() {
    auto *wakeup = new (std::nothrow) PlatformWakeup;
    if (wakeup == nullptr) return nullptr;
    InitializeCriticalSection(&wakeup->section);
    InitializeConditionVariable(&wakeup->changed);
    return wakeup;
}

void wakeupDestroy(PlatformWakeup *wakeup) {
    if (wakeup == nullptr) return;
    DeleteCriticalSection(&wakeup->section);
    delete wakeup;
}

void wakeupLock(PlatformWakeup *wakeup) {
    EnterCriticalSection(&wakeup->section);
}

void wakeupUnlock(PlatformWakeup *wakeup) {
    LeaveCriticalSection(&wakeup->section);
}

bool wakeupWait(PlatformWakeup *wakeup, uint32_t limitMs, bool (*ready)(void *context), void *context) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (ready(context)) return true;
        DWORD wait = INFINITE;
        if (limitMs != WAIT_NO_LIMIT) {
            const DWORD elapsed = GetTickCount() - start;  // unsigned: right across the wrap
            if (elapsed >= limitMs) return false;
            wait = limitMs - elapsed;
        }
        // A time-out or a spurious wake-up both come back to the check.
        SleepConditionVariableCS(&wakeup->changed, &wakeup->section, wait);
    }
}

void wakeupAll(PlatformWakeup *wakeup) {
    WakeAllConditionVariable(&wakeup->changed);
}

uint32_t currentProcessId() {
    return GetCurrentProcessId();
}

bool onForkChild(void (*)()) {
    return true;
}
