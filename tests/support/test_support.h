// Small fixtures shared by the tests: a private temporary directory, a
// virtual millisecond clock for the library, and the device directory
// variable pointed at a test's own directory.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/tick_clock.h"

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/do418z-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        path = made ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// One time base for the library and a virtual scanner (its deviceClock):
// every tick read advances it by a millisecond, and the chip runs on the
// same milliseconds, so carriage moves and lines come exactly as fast as the
// library's waits let time pass. Safe to read from several threads.
struct SharedClock {
    std::atomic<uint32_t> ms{1000};
    static uint32_t tick(void *context) { return static_cast<SharedClock *>(context)->ms.fetch_add(1); }
    static uint64_t deviceUs(void *context) {
        return uint64_t{static_cast<SharedClock *>(context)->ms.load()} * 1000;
    }
};

// Virtual time: every read of the tick counter advances it by `step` ms, so
// spinning waits finish after a bounded number of reads whatever their
// length. `now` is what the next read returns.
struct VirtualClock {
    uint32_t now = 1000;
    uint32_t step = 1;
    uint64_t reads = 0;
    static uint32_t read(void *context) {
        auto *clock = static_cast<VirtualClock *>(context);
        ++clock->reads;
        uint32_t value = clock->now;
        clock->now += clock->step;
        return value;
    }
    VirtualClock() { setTickSource(&VirtualClock::read, this); }
    ~VirtualClock() { setTickSource(nullptr, nullptr); }
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;
};

// Points DO418Z_DEVICE_DIR at a directory for the life of the object.
struct DeviceDirScope {
    std::string previous;
    bool hadPrevious;
    explicit DeviceDirScope(const std::string &dir) {
        const char *old = std::getenv("DO418Z_DEVICE_DIR");
        hadPrevious = old != nullptr;
        if (old) previous = old;
        setenv("DO418Z_DEVICE_DIR", dir.c_str(), 1);
    }
    ~DeviceDirScope() {
        if (hadPrevious) setenv("DO418Z_DEVICE_DIR", previous.c_str(), 1);
        else unsetenv("DO418Z_DEVICE_DIR");
    }
};

}  // namespace testing_support
