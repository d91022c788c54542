// Thousands of seeded random scan requests, valid and invalid, through
// SetScanParameter against a scripted warm scanner: none may crash or divide
// by zero, every accepted one leaves a consistent geometry and an open
// session, every refused one leaves none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "do418z.h"
#include "setup/scan_registers.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/test_support.h"
#include "support/warm_scanner.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;
using testing_support::WarmScanner;

namespace {


struct Generator {
    std::mt19937 random;
    explicit Generator(uint32_t seed) : random(seed) {}

    // Returns a value spread evenly over 0 to n - 1, so callers pass an n of at least 1; for
    // example, below(256) gives any byte and below(100) feeds the percentage test in chance.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    template <size_t N> uint32_t pick(const uint32_t (&values)[N]) { return values[below(N)]; }

    // Mostly plausible requests, with every field sometimes anything at all.
    ScanParameters record() {
        ScanParameters p;
        // Fills every byte of the record with noise, padding and the fields not set below
        // included, so whatever the code below leaves alone can hold anything.
        for (size_t i = 0; i < sizeof p; ++i) reinterpret_cast<uint8_t *>(&p)[i] = static_cast<uint8_t>(below(256));
        uint16_t flags = 0;
        if (chance(30)) flags |= SP_UNITS_2400;
        if (chance(40)) flags |= SP_EXTENDED;
        if (chance(30)) flags |= SP_PREVIEW;
        if (chance(30)) flags |= SP_FIXED_RESOLUTION;
        // One record in ten also gets random extra flag bits, which may include flags
        // SetScanParameter does not define.
        if (chance(10)) flags |= static_cast<uint16_t>(below(65536));
        p.scanFlags = flags;
        // Coordinates count 2400ths of an inch when SP_UNITS_2400 is set and 300ths otherwise, so
        // the glass limits are scaled by 8; for example, the 2552 width becomes 20416.
        const uint32_t scale = (flags & SP_UNITS_2400) ? 8 : 1;

        // Repeated entries weight the pick: source 0 comes up 4 times in 11, while 3 and 200 are
        // rarely-seen values.
        static const uint32_t sources[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 200};
        p.source = static_cast<uint8_t>(pick(sources));
        static const uint32_t modes[] = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 2, 4, 0, 6, 255};
        p.imageMode = static_cast<uint8_t>(pick(modes));
        static const uint32_t oneBit[] = {1, 1, 1, 8};
        static const uint32_t manyBits[] = {8, 8, 8, 16, 24, 24, 2, 4, 1, 64, 255};
        // Modes 0 and 1 mostly get 1 bit, and the other modes get a spread that includes unusual
        // depths such as 2, 4, 64 and 255.
        p.bitsPerPixel = static_cast<uint8_t>(p.imageMode <= 1 ? pick(oneBit) : pick(manyBits));
        if (chance(3)) p.bitsPerPixel = static_cast<uint8_t>(below(256));

        const uint32_t maxWidth = 2552 * scale;
        // Source 1 allows a longer area (4200) than the others (3508), in the same units as the
        // width.
        const uint32_t maxLength = (p.source == 1 ? 4200 : 3508) * scale;
        if (chance(85)) {
            p.width = static_cast<uint16_t>(chance(5) ? 0 : 1 + below(maxWidth));
            // Left is chosen so that left + width stays within maxWidth, except in 5% of cases,
            // where it may run up to 10 past the edge.
            p.left = static_cast<uint16_t>(below(maxWidth - p.width + 1 + (chance(5) ? 10 : 0)));
            if (chance(40)) {
                // Near the far end, where the long-scan rules apply.
                p.height = static_cast<uint16_t>(1 + below(std::min<uint32_t>(maxLength, 1200 * scale)));
                // Aims the bottom edge within about 20 units of 3478 (scaled); for example, with
                // scale 1, height 1000 and reach 3480, top becomes 2480, so the area ends at 3480.
                const uint32_t reach = 3478 * scale - below(20) + below(40);
                // When reach is no more than the height, top is 0; otherwise top is capped so that
                // top + height never exceeds maxLength.
                p.top = static_cast<uint16_t>(reach > p.height ? std::min(reach - p.height, maxLength - p.height) : 0);
            } else {
                p.height = static_cast<uint16_t>(chance(5) ? 0 : 1 + below(maxLength));
                p.top = static_cast<uint16_t>(below(maxLength - p.height + 1 + (chance(5) ? 10 : 0)));
            }
        } else {
            // The remaining 15% of records get a fully random area, mostly far off the glass.
            p.left = static_cast<uint16_t>(below(65536));
            p.top = static_cast<uint16_t>(below(65536));
            p.width = static_cast<uint16_t>(below(65536));
            p.height = static_cast<uint16_t>(below(65536));
        }
        static const uint32_t resolutions[] = {1, 50, 74, 75, 76, 100, 150, 151, 200, 300, 301,
                                               400, 600, 601, 1200, 1201};
        const uint32_t units = (flags & SP_UNITS_2400) ? 2400 : 300;
        if (chance(85)) {
            // Pixel count is width × resolution ÷ units, for example 300 × 600 ÷ 300 = 600, capped
            // at 65535 before narrowing; a width of 0 gives 0.
            p.pixelsPerLine = static_cast<uint16_t>(std::min<uint64_t>(65535, uint64_t{p.width} * pick(resolutions) / units));
            p.lineCount = static_cast<uint16_t>(std::min<uint64_t>(65535, uint64_t{p.height} * pick(resolutions) / units));
        } else {
            p.pixelsPerLine = static_cast<uint16_t>(below(65536));
            p.lineCount = static_cast<uint16_t>(below(65536));
        }
        static const uint32_t overrides[] = {0, 1, 75, 150, 300, 600, 601, 1200, 2400, 65535};
        // The overrides include 0, off-class values such as 601 and 65535, and sometimes any
        // 16-bit value.
        p.xResolutionOverride = static_cast<uint16_t>(chance(80) ? pick(overrides) : below(65536));
        p.yResolutionOverride = static_cast<uint16_t>(chance(80) ? pick(overrides) : below(65536));
        return p;
    }
};

// Maps a vertical resolution to the smallest class at or above it: for example, 301 gives 400, 0
// gives 75, and anything above 600 gives 1200.
uint32_t motorClass(uint32_t yres) {
    static const uint32_t classes[] = {75, 100, 150, 200, 300, 400, 600};
    for (uint32_t c : classes) {
        if (yres <= c) return c;
    }
    return 1200;
}

TEST(ScanRequestProperty, RandomRequestsKeepTheGeometryConsistent) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    // The capability copy is filled once here, so that a refused request
    // has nothing left to fill.
    CapabilityRecordEx ability;
    // The capability record is fetched once before the loop, so refusals inside it cannot be
    // confused with this call.
    ASSERT_EQ(GetScannerAbilityEx(&ability), 1);
    // A fixed seed replays the same 3000 records on every run, so a failing record index can be
    // reproduced.
    Generator generate(0x5CA7D0u);
    const int records = 3000;
    int accepted = 0, refused = 0, longScans = 0, widened = 0, previews = 0;
    for (int i = 0; i < records; ++i) {
        const ScanParameters p = generate.record();
        // Keeps a copy so the test can show that SetScanParameter does not write through its
        // pointer.
        const ScanParameters before = p;
        uint8_t scanBefore[sizeof(ScanWorkingState)];
        uint8_t listBefore[sizeof(RegisterSaveList)];
        uint8_t shadowBefore[REGISTER_IMAGE_SIZE];
        // Byte snapshots of the working state, save list and register shadow let a refusal be
        // checked as leaving them exactly as they were.
        std::memcpy(scanBefore, &shared().scan, sizeof scanBefore);
        std::memcpy(listBefore, &shared().saveList, sizeof listBefore);
        std::memcpy(shadowBefore, shared().registerShadow, sizeof shadowBefore);
        SCOPED_TRACE(::testing::Message() << "record " << i << " mode " << int(p.imageMode) << " bits "
                                          << int(p.bitsPerPixel) << " area " << p.left << "," << p.top
                                          << " " << p.width << "x" << p.height << " px " << p.pixelsPerLine
                                          << "x" << p.lineCount << " flags " << std::hex << p.scanFlags
                                          << std::dec << " source " << int(p.source) << " overrides "
                                          << p.xResolutionOverride << "/" << p.yResolutionOverride);
        // Cleared so that an error code seen after a refusal can only come from this call.
        process().lastError = 0;
        const int32_t result = SetScanParameter(&p);
        ASSERT_EQ(std::memcmp(&before, &p, sizeof p), 0);
        // Accepted or refused, the busy count is back to zero when the call returns.
        ASSERT_EQ(busyValue(), 0);
        if (result == 0) {
            ASSERT_EQ(process().lastError, uint32_t{ERR_BAD_PARAMETERS});
            ASSERT_EQ(scanValue(), 0);
            ASSERT_EQ(process().sessionOpen, 0u);
            // A refused request changes nothing the scan would use.
            ASSERT_EQ(std::memcmp(scanBefore, &shared().scan, sizeof scanBefore), 0);
            ASSERT_EQ(std::memcmp(listBefore, &shared().saveList, sizeof listBefore), 0);
            ASSERT_EQ(std::memcmp(shadowBefore, shared().registerShadow, sizeof shadowBefore), 0);
            ++refused;
            continue;
        }
        ++accepted;
        ASSERT_EQ(scanValue(), 1);
        ASSERT_EQ(process().sessionOpen, 1u);

        const ScanWorkingState &scan = shared().scan;
        // A request counts as fixed-resolution only when SP_EXTENDED and SP_FIXED_RESOLUTION are
        // both set; its vertical resolution then comes from the override.
        const bool fixed = (p.scanFlags & (SP_EXTENDED | SP_FIXED_RESOLUTION)) == (SP_EXTENDED | SP_FIXED_RESOLUTION);
        // This factor converts request units into 2400ths, so it is the reverse of the
        // generator's: 1 for 2400 units and 8 for 300 units.
        const uint32_t scale = (p.scanFlags & SP_UNITS_2400) ? 1 : 8;
        // For example, a height of 300 in 300 units with 600 lines gives 600 × 2400 ÷ (300 × 8) =
        // 600 dpi.
        const uint32_t yres = fixed ? p.yResolutionOverride : p.lineCount * 2400u / (p.height * scale);
        const uint32_t motor = motorClass(yres);
        // Lines are scaled up to the motor class; for example, 300 lines at 250 dpi move at class
        // 300, giving 300 × 300 ÷ 250 = 360 lines, and three times that for colour.
        uint32_t motorLines = p.lineCount * motor / yres;
        if (scan.colourMode == 4) motorLines *= 3;
        EXPECT_EQ(uint32_t(scan.rawLines - scan.leadLines), motorLines);
        EXPECT_EQ(scan.rawTotalBytes, uint32_t{scan.rawLines} * scan.rawBytesPerLine);
        EXPECT_EQ(scan.rawBytesLeft, scan.rawTotalBytes);
        EXPECT_GE(scan.rawBytesPerLine, 1);
        EXPECT_EQ(scan.outLines, p.lineCount);
        if (scan.longScan) {
            ++longScans;
            // A scan marked long must have at least 102400 raw bytes.
            EXPECT_GE(scan.rawTotalBytes, 102400u);
        }
        // The window stays on the sensor.
        uint8_t bytes[4] = {};
        // Registers 34 to 37 hold the window start and end as two big-endian pairs.
        for (int r = 0; r < 4; ++r) findScanValue(static_cast<uint8_t>(34 + r), &bytes[r]);
        const uint32_t windowStart = bytes[0] << 8 | bytes[1];
        const uint32_t windowEnd = bytes[2] << 8 | bytes[3];
        EXPECT_GE(windowStart, 75u);
        EXPECT_GE(windowEnd, windowStart);
        // The window must lie between 75 and 75 + 5104.
        EXPECT_LE(windowEnd, 75u + 5104u);
        if (scan.cropActive) {
            ++widened;
            // When the line was widened, exactly the requested pixel count is cut back out of it.
            EXPECT_EQ(scan.cropCount, p.pixelsPerLine);
            // The crop lies inside the widened line.
            if (scan.scanDepth % 8 == 0) {
                // Pixels are bytes per line ÷ bytes per sample ÷ planes; for example, 3000 bytes
                // at depth 8 in colour gives 1000 pixels. This is checked only when the depth is a
                // whole number of bytes.
                const uint32_t widenedPixels = scan.outBytesPerLine / (scan.scanDepth / 8) / (scan.colourMode == 4 ? 3 : 1);
                EXPECT_LE(uint32_t{scan.cropOffset} + scan.cropCount, widenedPixels);
            }
        }
        if (scan.previewScan) ++previews;
        uint8_t code = 0;
        // Register 8 holds the speed code, which for colour scans must be 4 or 8.
        findScanValue(8, &code);
        if (scan.colourMode == 4) {
            EXPECT_TRUE(code == 4 || code == 8) << int(code);
        }

        // Closed the way StopScan closes it.
        scanDecrement();
        process().sessionOpen = 0;
    }
    // The generator reaches every kind of request.
    EXPECT_GT(accepted, records / 4);
    EXPECT_GT(refused, records / 4);
    EXPECT_GT(longScans, 100);
    EXPECT_GT(widened, 20);
    EXPECT_GT(previews, 50);
    std::printf("%d of %d accepted (%d refused): %d long, %d widened, %d previews\n", accepted, records,
                refused, longScans, widened, previews);
}

}  // namespace
