// The virtual scanner in process with the library attached, both on one
// time base, brought up by InitializeScanner and given the glass origin the
// strip search finds; plus the requests and documents the scan tests use.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/shared_state.h"
#include "do418z.h"
#include "platform/tick_clock.h"
#include "sim/document.h"
#include "sim/virtual_scanner.h"
#include "support/test_support.h"

namespace testing_support {

// Milliseconds for the library and the chip alike: every tick read moves
// time on by `step`, and real time counts `speed` times over. The reader's
// polling therefore drives the chip, and waits that sleep in real time
// (100 ms steps) still see time pass. Atomic: the reader thread reads it too.
struct ScanClock {
    std::atomic<uint32_t> ms{1000};
    std::atomic<uint32_t> step{1};
    std::atomic<uint32_t> speed{10};
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<uint64_t> lastReal{0};

    uint32_t now() {
        const uint64_t real = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - origin)
                                                        .count());
        uint64_t seen = lastReal.load();
        while (real > seen && !lastReal.compare_exchange_weak(seen, real)) {
        }
        if (real > seen) ms.fetch_add(static_cast<uint32_t>((real - seen) * speed.load()));
        return ms.fetch_add(step.load());
    }
    static uint32_t tick(void *context) { return static_cast<ScanClock *>(context)->now(); }
    static uint64_t deviceUs(void *context) {
        auto *clock = static_cast<ScanClock *>(context);
        return uint64_t{clock->ms.load()} * 1000;
    }
};

// Glass origin as the strip search finds it on the virtual scanner.
constexpr uint16_t GLASS_ORIGIN_Y = 306;

struct ScanRig {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    ScanClock clock;
    sim::VirtualScanner *scanner = nullptr;
    bool ready = false;

    explicit ScanRig(const std::string &document = "", uint32_t documentDpi = 300) {
        setTickSource(&ScanClock::tick, &clock);
        sim::VirtualScannerOptions options;
        options.directory = dir.path;
        options.documentPath = document;
        options.documentDpi = documentDpi;
        options.deviceClock = &ScanClock::deviceUs;
        options.deviceClockContext = &clock;
        options.noiseless = true;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        if (scanner == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        ready = attach();
    }
    ~ScanRig() {
        processDetach();
        if (scanner) sim::stopVirtualScanner(scanner);
        setTickSource(nullptr, nullptr);
    }
    ScanRig(const ScanRig &) = delete;
    ScanRig &operator=(const ScanRig &) = delete;

    // Attaches and brings the scanner up as a front end would.
    bool attach() {
        if (!processAttach()) return false;
        process().lastError = 0;
        if (InitializeScanner() != 1) {
            ADD_FAILURE() << "InitializeScanner: " << process().lastError;
            return false;
        }
        shared().scan.originY = GLASS_ORIGIN_Y;
        return true;
    }
    // SetScanParameter, then the lamp timing calibration finds on the
    // virtual scanner (switched on at 0, off at about 1043, 931 and 1188) in
    // the scan column of every lamp the scan lights, so that scans see the
    // document before calibration itself runs. 1 or 0 as SetScanParameter.
    int32_t setScan(const ScanParameters &p) {
        const int32_t result = SetScanParameter(&p);
        if (result == 1) lampsAsCalibrated();
        return result;
    }
    static void lampsAsCalibrated() {
        const uint16_t off[3] = {1043, 931, 1188};
        RegisterSaveList &list = shared().saveList;
        bool unlit[3] = {};
        for (const SaveListEntry &entry : list.entries)
            if (entry.reg >= 44 && entry.reg <= 55 && (entry.reg - 44) % 4 == 0) unlit[(entry.reg - 44) / 4] = entry.scanValue == 0x3F;
        for (SaveListEntry &entry : list.entries) {
            if (entry.reg < 44 || entry.reg > 55) continue;
            const int group = (entry.reg - 44) / 4;
            if (unlit[group]) continue;
            const int field = (entry.reg - 44) % 4;
            const uint16_t value = field < 2 ? 0 : off[group];
            entry.scanValue = static_cast<uint8_t>(field % 2 == 0 ? value >> 8 : value & 0xFF);
        }
    }
    // A fresh connection after the old one broke.
    bool reattach() {
        processDetach();
        return attach();
    }
    uint64_t requestsSoFar() {
        uint64_t count = 0;
        for (const sim::TraceEvent &event : sim::traceSnapshot(sim::virtualScannerTrace(scanner)))
            if (event.kind == sim::TraceKind::Request) ++count;
        return count;
    }
};

// A request in 1/300 inch: area, output size, image mode and bits.
inline ScanParameters scanRequest(uint16_t left, uint16_t top, uint16_t width, uint16_t height, uint16_t xdpi,
                                  uint16_t ydpi, uint8_t mode, uint8_t bits) {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    p.left = left;
    p.top = top;
    p.width = width;
    p.height = height;
    p.pixelsPerLine = static_cast<uint16_t>(uint32_t{width} * xdpi / 300);
    p.lineCount = static_cast<uint16_t>(uint32_t{height} * ydpi / 300);
    p.imageMode = mode;
    p.bitsPerPixel = bits;
    p.halftoneSelect = 1;
    return p;
}

// A grey document whose rows all differ: row r is a ramp shifted by a
// value of r, so a lost, repeated or swapped raw line changes the bytes.
inline std::string writeRowPatternDocument(const std::string &dir, uint32_t width, uint32_t height) {
    sim::DocumentImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t{width} * height * 3);
    for (uint32_t r = 0; r < height; ++r) {
        const uint32_t shift = r * 97 + (r / 256) * 13;
        for (uint32_t c = 0; c < width; ++c) {
            const uint8_t v = static_cast<uint8_t>((c * 5 + shift) & 0xFF);
            uint8_t *px = &image.rgb[(size_t{r} * width + c) * 3];
            px[0] = px[1] = px[2] = v;
        }
    }
    const std::string path = dir + "/rows.ppm";
    std::string error;
    if (!sim::writePnm(path, image, &error)) ADD_FAILURE() << error;
    return path;
}

}  // namespace testing_support
