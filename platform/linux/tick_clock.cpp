// The millisecond tick counter: CLOCK_MONOTONIC cut to 32 bits, or a source
// installed by a test. The source lives in atomics because the reader thread
// reads the clock while the caller's thread may have installed it.
#include "platform/tick_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

std::atomic<TickSource> installedSource{nullptr};
std::atomic<void *> installedContext{nullptr};

}  // namespace

uint32_t tickCount() {
    TickSource source = installedSource.load(std::memory_order_acquire);
    if (source != nullptr) return source(installedContext.load(std::memory_order_acquire));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void setTickSource(TickSource source, void *context) {
    // Context first, so a reader that sees the new source also sees its context.
    installedContext.store(source != nullptr ? context : nullptr, std::memory_order_release);
    installedSource.store(source, std::memory_order_release);
}

bool tickSourceReplaced() {
    return installedSource.load(std::memory_order_acquire) != nullptr;
}

void sleepMs(uint32_t milliseconds) {
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    wait.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    // clock_nanosleep reports an interruption as its result; go on sleeping
    // for what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
    }
}
