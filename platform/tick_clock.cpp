// The tick counter's replaceable source, the same on every system: a source
// installed by a test, else the system's own clock (systemTickCount, in the
// platform's folder). The source lives in atomics because the reader thread
// reads the clock while the caller's thread may have installed it.
#include "platform/tick_clock.h"

#include <atomic>

namespace {

std::atomic<TickSource> installedSource{nullptr};
std::atomic<void *> installedContext{nullptr};

}  // namespace

uint32_t tickCount() {
    TickSource source = installedSource.load(std::memory_order_acquire);
    if (source != nullptr) return source(installedContext.load(std::memory_order_acquire));
    return systemTickCount();
}

void setTickSource(TickSource source, void *context) {
    // Context first, so a reader that sees the new source also sees its context.
    installedContext.store(source != nullptr ? context : nullptr, std::memory_order_release);
    installedSource.store(source, std::memory_order_release);
}

bool tickSourceReplaced() {
    return installedSource.load(std::memory_order_acquire) != nullptr;
}
