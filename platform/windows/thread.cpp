// Threads and wake-ups on Windows: CreateThread with the thread raised to
// THREAD_PRIORITY_HIGHEST before it runs, a slim reader/writer lock for the
// lock that needs no construction, and a critical section with a condition
// variable for the wake-ups. There is no fork().
//
// A thread of the library holds a reference to the library while it runs and
// gives it back with FreeLibraryAndExitThread, so its code is never unmapped
// under it: a front end that frees the library in the middle of a scan only
// drops its own reference, and the library goes once the thread has ended.
// If that last reference is the thread's own, the library's detach runs on
// that very thread, which then must not wait for its own end; every other
// join waits for the thread to be gone.
#include "platform/thread.h"

#include <new>
#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void *), "PlatformLock holds an SRWLOCK");

struct PlatformThread {
    HANDLE handle = nullptr;
    DWORD id = 0;
    HMODULE library = nullptr;   // the thread's reference to the library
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
    // Taken before the body: a join on this thread from the detach that the
    // last FreeLibrary below may run frees the record.
    HMODULE library = thread->library;
    thread->body(thread->argument);
    FreeLibraryAndExitThread(library, 0);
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
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadEntry),
                            &thread->library)) {
        delete thread;
        return nullptr;
    }
    // Created suspended so that it never runs a step at the normal priority.
    thread->handle = CreateThread(nullptr, 0, threadEntry, thread, CREATE_SUSPENDED, &thread->id);
    if (thread->handle == nullptr) {
        FreeLibrary(thread->library);
        delete thread;
        return nullptr;
    }
    SetThreadPriority(thread->handle, THREAD_PRIORITY_HIGHEST);
    ResumeThread(thread->handle);
    return thread;
}

void threadJoin(PlatformThread *thread) {
    if (thread == nullptr) return;
    // On the thread itself (the library's detach after its last reference):
    // its body has returned, and it ends as soon as the detach is done.
    if (thread->id != GetCurrentThreadId()) WaitForSingleObject(thread->handle, INFINITE);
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
