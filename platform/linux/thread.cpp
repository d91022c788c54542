// Threads and wake-ups on Linux: the C++ thread, mutex and condition
// variable, with the thread's nice value raised when the system allows it,
// and pthread's fork handler.
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int RAISED_NICE = -5;   // a little above normal, when the system allows it

}  // namespace

struct PlatformThread {
    std::thread thread;
};

struct PlatformWakeup {
    std::mutex mutex;
    std::condition_variable changed;
};

void lockTake(PlatformLock &lock) {
    pthread_mutex_lock(&lock.mutex);
}

void lockRelease(PlatformLock &lock) {
    pthread_mutex_unlock(&lock.mutex);
}

void lockForget(PlatformLock &lock) {
    lock.mutex = PTHREAD_MUTEX_INITIALIZER;
}

PlatformThread *threadStart(void (*body)(void *), void *argument) {
    auto *record = new (std::nothrow) PlatformThread;
    if (record == nullptr) return nullptr;
    try {
        record->thread = std::thread([body, argument] {
            // Best effort: an unprivileged process may not raise a thread's priority.
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), RAISED_NICE);
            body(argument);
        });
    } catch (...) {
        delete record;
        return nullptr;
    }
    return record;
}

void threadJoin(PlatformThread *thread) {
    if (thread == nullptr) return;
    thread->thread.join();
    delete thread;
}

uint32_t threadId(const PlatformThread *thread) {
    return static_cast<uint32_t>(std::hash<std::thread::id>{}(thread->thread.get_id()));
}

PlatformWakeup *wakeupCreate() {
    return new (std::nothrow) PlatformWakeup;
}

void wakeupDestroy(PlatformWakeup *wakeup) {
    delete wakeup;
}

void wakeupLock(PlatformWakeup *wakeup) {
    wakeup->mutex.lock();
}

void wakeupUnlock(PlatformWakeup *wakeup) {
    wakeup->mutex.unlock();
}

bool wakeupWait(PlatformWakeup *wakeup, uint32_t limitMs, bool (*ready)(void *context), void *context) {
    std::unique_lock<std::mutex> guard(wakeup->mutex, std::adopt_lock);
    bool result;
    if (limitMs == WAIT_NO_LIMIT) {
        wakeup->changed.wait(guard, [&] { return ready(context); });
        result = true;
    } else {
        result = wakeup->changed.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return ready(context); });
    }
    guard.release();  // the caller still holds the lock
    return result;
}

void wakeupAll(PlatformWakeup *wakeup) {
    wakeup->changed.notify_all();
}

uint32_t currentProcessId() {
    return static_cast<uint32_t>(getpid());
}

bool onForkChild(void (*handler)()) {
    return pthread_atfork(nullptr, nullptr, handler) == 0;
}
