// The millisecond tick counter on Windows: GetTickCount, which is 32 bits
// wide already, or a source installed by a test; Sleep for the pauses.
#include "platform/tick_clock.h"

#include <atomic>
#include <windows.h>

namespace {

std::atomic<TickSource> installedSource{nullptr};
std::atomic<void *> installedContext{nullptr};

}  // namespace

uint32_t tickCount() {
    TickSource source = installedSource.load(std::memory_order_acquire);
    if (source != nullptr) return source(installedContext.load(std::memory_order_acquire));
    return GetTickCount();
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
    Sleep(milliseconds);
}
