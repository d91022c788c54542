// Scan requests through SetScanParameter against a scripted warm scanner:
// the defaults, the preview rules, the refusals, long scans (boundary,
// widening, minimum size) and the session discipline.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "do418z.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/peer_process.h"
#include "support/test_support.h"
#include "support/warm_scanner.h"

using testing_support::DeviceDirScope;
using testing_support::Peer;
using testing_support::TempDir;
using testing_support::VirtualClock;
using testing_support::WarmScanner;

namespace {



void closeSession() {
    scanDecrement();
    process().sessionOpen = 0;
}

ScanParameters request(uint8_t mode, uint8_t bits, uint16_t left, uint16_t top, uint16_t width,
                       uint16_t height, uint16_t pixels, uint16_t lines, uint16_t flags = 0,
                       uint8_t source = 0) {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    p.left = left;
    p.top = top;
    p.width = width;
    p.height = height;
    p.pixelsPerLine = pixels;
    p.lineCount = lines;
    p.imageMode = mode;
    p.bitsPerPixel = bits;
    p.source = source;
    p.halftoneSelect = 1;
    p.scanFlags = flags;
    return p;
}

// Runs SetScanParameter; the result code (0 on success) from lastError.
int setScan(const ScanParameters &p) {
    process().lastError = 0;
    int32_t result = SetScanParameter(&p);
    uint32_t code = process().lastError;
    EXPECT_EQ(result == 1, code == 0);
    return static_cast<int>(code);
}

uint8_t scanColumn(uint8_t reg) {
    uint8_t value = 0xEE;
    EXPECT_TRUE(findScanValue(reg, &value));
    return value;
}

uint16_t startRegisters() { return static_cast<uint16_t>(scanColumn(74) << 8 | scanColumn(75)); }

TEST(ResetScanner, WritesTheFirst24BytesOnly) {
    uint8_t bytes[sizeof(ScanParameters)];
    std::memset(bytes, 0xA5, sizeof bytes);
    ASSERT_EQ(ResetScanner(reinterpret_cast<ScanParameters *>(bytes)), 1);
    const uint8_t expected[24] = {0, 0, 0, 0, 0xF6, 0x09, 0xE4, 0x0C, 0xF6, 0x09, 0xE4, 0x0C,
                                  0, 0, 1, 1, 0, 0, 1, 255, 0, 2, 0, 0};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
    for (size_t i = 24; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0xA5) << "byte " << i;

    process().lastError = 0;
    EXPECT_EQ(ResetScanner(nullptr), 0);
    EXPECT_EQ(process().lastError, uint32_t{ERR_BAD_PARAMETERS});
    EXPECT_EQ(_ResetScanner(reinterpret_cast<ScanParameters *>(bytes)), 1);
}

TEST(SetScanParameter, DefaultRequestIsLetterLineArtAt300) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    ScanParameters p;
    std::memset(&p, 0xC3, sizeof p);  // front-end bytes the library must not need
    ResetScanner(&p);
    p.scanFlags = 0;
    const ScanParameters before = p;
    ASSERT_EQ(setScan(p), 0);
    const ScanWorkingState &scan = shared().scan;
    EXPECT_EQ(scan.opticalResolution, 300);
    EXPECT_EQ(scan.leadLines, 10);
    EXPECT_EQ(scan.longScan, 0u);
    EXPECT_EQ(scan.colourMode, 0);
    EXPECT_EQ(scan.scanDepth, 1);
    EXPECT_EQ(scan.rawBytesPerLine, 319);
    EXPECT_EQ(scan.outBytesPerLine, 318);
    EXPECT_EQ(scan.previewScan, 0u);
    EXPECT_EQ(scan.colourReduce, 0);
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0);
    EXPECT_EQ(scanValue(), 1);
    EXPECT_EQ(process().sessionOpen, 1u);
    EXPECT_EQ(busyValue(), 0);
    closeSession();
    EXPECT_EQ(_SetScanParameter(&p), 1);
    closeSession();
}

struct PreviewCase {
    const char *name;
    uint8_t mode, bits;
    uint16_t top, height, pixels, lines, flags;
    uint16_t xOverride, yOverride;
    uint16_t colourReduce;
    uint32_t previewScan;
    uint16_t colourMode;
    uint16_t leadLines;  // 0: not checked
};

TEST(SetScanParameter, PreviewRulesAndColourReduce) {
    const uint16_t ext = SP_EXTENDED, prev = SP_PREVIEW, fixed = SP_FIXED_RESOLUTION;
    // 638 x 825 over the letter page is 75 x 75 dpi; 637 pixels is 74 dpi.
    // A preview reads from where the carriage left home (2/1200 inch) and
    // drops the 16-unit lines up to the area's first line, start + 40: from
    // top 0, (234 + 40 - 2) / 16 = 17 lines, x 3 planes.
    const PreviewCase cases[] = {
        {"grey75", 2, 8, 0, 3300, 638, 825, 0, 0, 0, 1, 1, 4, 51},
        // from top 300: (234 + 1200 + 40 - 2) / 16 = 92 lines
        {"grey75Lower", 2, 8, 300, 3000, 638, 750, 0, 0, 0, 1, 1, 4, 276},
        {"lineArt75", 0, 1, 0, 3300, 638, 825, 0, 0, 0, 2, 1, 4, 51},
        {"halftone75", 1, 1, 0, 3300, 638, 825, 0, 0, 0, 2, 1, 4, 0},
        {"mode3_75", 3, 8, 0, 3300, 638, 825, 0, 0, 0, 2, 1, 4, 0},
        // mode 5 is above colour: a preview, but not converted
        {"mode5_75", 5, 16, 0, 3300, 638, 825, 0, 0, 0, 0, 1, 5, 17},
        {"colour75", 4, 24, 0, 3300, 638, 825, 0, 0, 0, 0, 1, 4, 51},
        {"grey74x75", 2, 8, 0, 3300, 637, 825, 0, 0, 0, 0, 0, 2, 0},
        {"flaggedGrey300", 2, 8, 0, 3300, 2550, 3300, uint16_t(ext | prev), 0, 0, 1, 1, 4, 0},
        {"previewBitAlone", 2, 8, 0, 3300, 2550, 3300, prev, 0, 0, 0, 0, 2, 10},
        {"extendedAlone", 2, 8, 0, 3300, 2550, 3300, ext, 0, 0, 0, 0, 2, 10},
        {"fixed75", 2, 8, 0, 3300, 638, 825, uint16_t(ext | fixed), 75, 75, 1, 1, 4, 51},
        {"fixedBitAlone", 2, 8, 0, 3300, 2550, 3300, fixed, 75, 75, 0, 0, 2, 10},
    };
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    for (const PreviewCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScanParameters p = request(c.mode, c.bits, 0, c.top, 2550, c.height, c.pixels, c.lines, c.flags);
        p.xResolutionOverride = c.xOverride;
        p.yResolutionOverride = c.yOverride;
        ASSERT_EQ(setScan(p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.colourReduce, c.colourReduce);
        EXPECT_EQ(scan.previewScan, c.previewScan);
        EXPECT_EQ(scan.colourMode, c.colourMode);
        if (c.leadLines) { EXPECT_EQ(scan.leadLines, c.leadLines); }
        if (c.previewScan) {
            // The carriage does not travel to the area first.
            EXPECT_EQ(startRegisters(), 0);
            EXPECT_EQ(scanColumn(80), 0);
            EXPECT_EQ(scanColumn(87), 63);
        } else {
            EXPECT_NE(startRegisters(), 0);
            EXPECT_EQ(scanColumn(87), 31);
        }
        closeSession();
    }
}

struct RefusalCase {
    const char *name;
    ScanParameters p;
    int code;
    uint16_t leadLines;  // accepted cases: 0 not checked
};

ScanParameters withOverrides(ScanParameters p, uint16_t x, uint16_t y) {
    p.xResolutionOverride = x;
    p.yResolutionOverride = y;
    return p;
}

TEST(SetScanParameter, LimitsAndRefusals) {
    const uint16_t fixed = SP_EXTENDED | SP_FIXED_RESOLUTION;
    const RefusalCase cases[] = {
        {"fullWidth", request(2, 8, 1, 0, 2551, 300, 2551, 300), 0, 0},
        {"tooWide", request(2, 8, 2, 0, 2551, 300, 2551, 300), ERR_BAD_PARAMETERS, 0},
        {"tooLongSource0", request(2, 8, 0, 209, 300, 3300, 300, 3300), ERR_BAD_PARAMETERS, 0},
        {"tooLongSource2", request(2, 8, 0, 209, 300, 3300, 300, 3300, 0, 2), ERR_BAD_PARAMETERS, 0},
        {"longSource1", request(2, 8, 0, 900, 300, 3300, 300, 3300, 0, 1), 0, 0},
        {"tooLongSource1", request(2, 8, 0, 901, 300, 3300, 300, 3300, 0, 1), ERR_BAD_PARAMETERS, 0},
        {"source3", request(2, 8, 0, 0, 300, 300, 300, 300, 0, 3), ERR_BAD_PARAMETERS, 0},
        {"x600", request(2, 8, 0, 0, 300, 300, 600, 300), 0, 0},
        {"x601", request(2, 8, 0, 0, 300, 300, 601, 300), ERR_BAD_PARAMETERS, 0},
        {"colourX601", request(4, 24, 0, 0, 300, 300, 601, 300), ERR_BAD_PARAMETERS, 0},
        {"y601", request(2, 8, 0, 0, 300, 300, 300, 601), 0, 40},
        {"y1200", request(2, 8, 0, 0, 300, 300, 300, 1200), 0, 40},
        {"colourY1200", request(4, 24, 0, 0, 300, 300, 300, 1200), 0, 120},
        {"y1201", request(2, 8, 0, 0, 300, 300, 300, 1201), ERR_BAD_PARAMETERS, 0},
        {"mode6", request(6, 8, 0, 0, 300, 300, 300, 300), ERR_BAD_PARAMETERS, 0},
        {"lineArt8Bits", request(0, 8, 0, 0, 300, 300, 300, 300), ERR_BAD_PARAMETERS, 0},
        {"halftone8Bits", request(1, 8, 0, 0, 300, 300, 300, 300), ERR_BAD_PARAMETERS, 0},
        {"grey1Bit", request(2, 1, 0, 0, 300, 300, 300, 300), ERR_BAD_PARAMETERS, 0},
        {"mode5With2Bits", request(5, 2, 0, 0, 300, 300, 300, 300), 0, 0},
        {"width0", request(2, 8, 0, 0, 0, 300, 0, 300), ERR_BAD_PARAMETERS, 0},
        {"height0", request(2, 8, 0, 0, 300, 0, 300, 0), ERR_BAD_PARAMETERS, 0},
        {"width0Fixed", withOverrides(request(2, 8, 0, 0, 0, 300, 0, 300, fixed), 300, 300),
         ERR_BAD_PARAMETERS, 0},
        {"units2400Full", request(2, 8, 0, 0, 20416, 2400, 5104, 600, SP_UNITS_2400), 0, 0},
        {"units2400TooWide", request(2, 8, 0, 0, 20417, 2400, 5104, 600, SP_UNITS_2400),
         ERR_BAD_PARAMETERS, 0},
        // Refusals of requests that would divide by a zero vertical
        // resolution or overflow the 16-bit line sizes.
        {"noLines", request(2, 8, 0, 0, 300, 300, 300, 0), ERR_BAD_PARAMETERS, 0},
        {"underOneLinePerInch", request(2, 8, 0, 0, 2550, 3300, 300, 10), ERR_BAD_PARAMETERS, 0},
        {"fixedY0", withOverrides(request(2, 8, 0, 0, 300, 300, 300, 300, fixed), 300, 0),
         ERR_BAD_PARAMETERS, 0},
        {"rawLineOver16Bits", request(2, 255, 0, 0, 2552, 300, 5104, 300), ERR_BAD_PARAMETERS, 0},
        {"outLineOver16Bits", withOverrides(request(2, 128, 0, 0, 2552, 300, 5104, 300, fixed), 75, 300),
         ERR_BAD_PARAMETERS, 0},
        {"outLineIn16Bits", withOverrides(request(2, 64, 0, 0, 2552, 300, 5104, 300, fixed), 600, 300),
         0, 0},
        // Override resolutions whose raw lines cannot give the delivered
        // ones: 75 samples a line for 600 pixels (in colour, and in grey,
        // a preview scanned in colour), 10 motor lines at 1200 dpi for 20
        // at 2400 (above 1200 dpi no line count can be made); 76 pixels end
        // in the raw line's trailing byte.
        {"fixed75With600PixelsColour", withOverrides(request(4, 24, 300, 300, 300, 30, 600, 7, fixed), 75, 75),
         ERR_BAD_PARAMETERS, 0},
        {"fixed75With600PixelsGrey", withOverrides(request(2, 8, 300, 300, 300, 30, 600, 7, fixed), 75, 75),
         ERR_BAD_PARAMETERS, 0},
        {"fixed75With76Pixels", withOverrides(request(2, 8, 300, 300, 300, 30, 76, 7, fixed), 75, 75), 0, 0},
        {"fixedY2400With20Lines", withOverrides(request(2, 8, 300, 300, 300, 30, 300, 20, fixed), 300, 2400),
         ERR_BAD_PARAMETERS, 0},
        {"fixedY1200With20Lines", withOverrides(request(2, 8, 300, 300, 300, 30, 300, 20, fixed), 300, 1200), 0,
         0},
        // 1000 lines at 1 dpi are 75000 lines of the 75 dpi class
        {"rawLinesOver16Bits", withOverrides(request(2, 8, 0, 0, 300, 300, 300, 1000, fixed), 300, 1),
         ERR_BAD_PARAMETERS, 0},
    };
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ScanParameters before = c.p;
        EXPECT_EQ(setScan(c.p), c.code);
        EXPECT_EQ(std::memcmp(&before, &c.p, sizeof before), 0);
        EXPECT_EQ(busyValue(), 0);
        if (c.code == 0) {
            EXPECT_EQ(scanValue(), 1);
            if (c.leadLines) { EXPECT_EQ(shared().scan.leadLines, c.leadLines); }
            closeSession();
        } else {
            EXPECT_EQ(scanValue(), 0);
            EXPECT_EQ(process().sessionOpen, 0u);
        }
    }

    process().lastError = 0;
    EXPECT_EQ(SetScanParameter(nullptr), 0);
    EXPECT_EQ(process().lastError, uint32_t{ERR_BAD_PARAMETERS});
    EXPECT_EQ(scanValue(), 0);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(process().sessionOpen, 0u);
}

// The horizontal class follows the requested resolution, but a derived one
// is truncated: 852 pixels over 20415/2400 inch are 100.16 dpi, taken as
// 100, and the 100 dpi class reads 850 samples and a trailing byte. When
// the class's raw line is shorter than the delivered line the next class
// is scanned; a line the raw line holds keeps its class.
TEST(SetScanParameter, TruncatedResolutionTakesAClassThatHoldsTheLine) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        ScanParameters p;
        uint16_t optical, rawBytesPerLine, outBytesPerLine;
    } cases[] = {
        {"grey850", request(2, 8, 0, 2400, 20415, 240, 850, 10, SP_UNITS_2400), 100, 851, 850},
        // one pixel more than the samples ends in the trailing byte
        {"grey851", request(2, 8, 0, 2400, 20415, 240, 851, 10, SP_UNITS_2400), 100, 851, 851},
        {"grey852", request(2, 8, 0, 2400, 20415, 240, 852, 10, SP_UNITS_2400), 150, 1276, 852},
        {"grey859", request(2, 8, 0, 2400, 20415, 240, 859, 10, SP_UNITS_2400), 150, 1276, 859},
        {"colour859", request(4, 24, 0, 2400, 20415, 240, 859, 10, SP_UNITS_2400), 150, 1276, 2577},
        {"lineArt859", request(0, 1, 0, 2400, 20415, 240, 859, 10, SP_UNITS_2400), 100, 107, 107},
        {"grey16Bit852", request(2, 16, 0, 2400, 20415, 240, 852, 10, SP_UNITS_2400), 150, 2551, 1704},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setScan(c.p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.opticalResolution, c.optical);
        EXPECT_EQ(scan.rawBytesPerLine, c.rawBytesPerLine);
        EXPECT_EQ(scan.outBytesPerLine, c.outBytesPerLine);
        closeSession();
    }
}

TEST(SetScanParameter, LongScanStartsAt27824) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        uint16_t height, lines;
        uint32_t longScan;
        uint16_t colourMode, halftoneMode, depth;
    } cases[] = {
        {3823, 477, 0, 0, 0, 1},
        {3824, 478, 1, 2, 3, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.height);
        shared().scan.tailPauseMs = 4321;
        ScanParameters p = request(0, 1, 0, 24000, 20400, c.height, 2550, c.lines, SP_UNITS_2400);
        ASSERT_EQ(setScan(p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.longScan, c.longScan);
        EXPECT_EQ(scan.colourMode, c.colourMode);
        EXPECT_EQ(scan.halftoneMode, c.halftoneMode);
        EXPECT_EQ(scan.scanDepth, c.depth);
        EXPECT_EQ(scan.cropActive, 0u);
        EXPECT_EQ(scan.tailPauseMs, c.longScan ? 1000 : 4321);
        closeSession();
    }
}

TEST(SetScanParameter, NarrowColourLongScanIsWidened) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    const ScanParameters p = request(4, 24, 1000, 3000, 300, 478, 300, 478);
    const ScanParameters before = p;
    ASSERT_EQ(setScan(p), 0);
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0);
    const ScanWorkingState &scan = shared().scan;
    EXPECT_EQ(scan.longScan, 1u);
    EXPECT_EQ(scan.cropActive, 1u);
    EXPECT_EQ(scan.cropOffset, 420);
    EXPECT_EQ(scan.cropCount, 300);
    EXPECT_EQ(scan.cropLineBytes, 900);
    EXPECT_EQ(scan.rawBytesPerLine, 721);
    EXPECT_EQ(scan.leadLines, 30);
    EXPECT_EQ(scan.rawLines, 1464);
    EXPECT_EQ(scan.rawTotalBytes, 1055544u);
    EXPECT_EQ(scan.rawBytesLeft, 1055544u);
    EXPECT_EQ(scan.outBytesPerLine, 2160);
    EXPECT_EQ(scan.tailPauseMs, 1000);
    // window 1235 .. 2675: new left 4640 and width 5760 in 1/2400 inch
    EXPECT_EQ(scanColumn(34), 1235 >> 8);
    EXPECT_EQ(scanColumn(35), 1235 & 0xFF);
    EXPECT_EQ(scanColumn(36), 2675 >> 8);
    EXPECT_EQ(scanColumn(37), 2675 & 0xFF);
    closeSession();
}

TEST(SetScanParameter, FarEndAcrossTheGlass) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    // Grey 150 dpi from top 3000 to the far end: widened to the full glass.
    ASSERT_EQ(setScan(request(2, 8, 0, 3000, 2550, 508, 1275, 254)), 0);
    const ScanWorkingState &scan = shared().scan;
    EXPECT_EQ(scan.longScan, 1u);
    EXPECT_EQ(scan.cropActive, 1u);
    EXPECT_EQ(scan.cropOffset, 0);
    EXPECT_EQ(scan.cropCount, 1275);
    EXPECT_EQ(scan.cropLineBytes, 1275);
    EXPECT_EQ(scan.outBytesPerLine, 1276);
    EXPECT_EQ(scan.rawBytesPerLine, 1277);
    EXPECT_EQ(scan.tailPauseMs, 1500);
    EXPECT_EQ(scanColumn(8), 10);
    EXPECT_EQ(scanColumn(35), 75);
    EXPECT_EQ((scanColumn(36) << 8 | scanColumn(37)) - 75, 5104);
    closeSession();

    // The same area in line art at 300 dpi has a raw line of 2551 bytes: not
    // widened, read in grey and binarised by the host.
    ASSERT_EQ(setScan(request(0, 1, 0, 3000, 2550, 508, 2550, 508)), 0);
    EXPECT_EQ(scan.cropActive, 0u);
    EXPECT_EQ(scan.rawBytesPerLine, 2551);
    EXPECT_EQ(scan.colourMode, 2);
    EXPECT_EQ(scan.halftoneMode, 3);
    EXPECT_EQ(scan.outBytesPerLine, 2550);
    closeSession();
}

// The requested pixel count is rounded apart from the area: the crop of a
// widened line must still end inside the line the data path delivers.
TEST(SetScanParameter, CropStaysInsideTheWidenedLine) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        ScanParameters p;
        uint16_t cropOffset, cropCount, outBytesPerLine;
    } cases[] = {
        // 74 dpi: offset 2336 * 74 / 2400 = 72 would end at 631 of 629
        {"offsetMovesLeft", request(1, 1, 292, 2519, 2238, 969, 559, 484, 0, 1), 70, 559, 629},
        // 646 pixels over 20415/2400 inch are 75 dpi; the widened line has 638
        {"lineGrows", request(2, 8, 0, 20000, 20415, 8000, 646, 334, SP_UNITS_2400), 0, 646, 646},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setScan(c.p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.cropActive, 1u);
        EXPECT_EQ(scan.cropOffset, c.cropOffset);
        EXPECT_EQ(scan.cropCount, c.cropCount);
        EXPECT_EQ(scan.cropLineBytes, c.cropCount);
        EXPECT_EQ(scan.outBytesPerLine, c.outBytesPerLine);
        closeSession();
    }
}

// Which long scans are widened: narrow ones only, never to a narrower area
// than requested, never a full-width one.
TEST(SetScanParameter, LongScanWideningTable) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        ScanParameters p;
        uint32_t cropActive;
        uint16_t rawBytesPerLine, outBytesPerLine;
    } cases[] = {
        // 4-bit grey, 2000 pixels at 300 dpi: a 1001-byte line is "narrow",
        // but the widened area would be 1920 pixels, less than requested
        {"shallowWideLineKept", request(2, 4, 0, 3000, 2000, 508, 2000, 508), 0, 1001, 1000},
        // the same depth over 1000 pixels is widened to 1920
        {"shallowNarrowLineWidened", request(2, 4, 0, 3000, 1000, 508, 1000, 508), 1, 961, 960},
        // full glass width at 75 dpi: a 639-byte grey line, never widened
        {"fullWidthKept", request(2, 8, 0, 3000, 2552, 508, 638, 254), 0, 639, 638},
        // mode 5 is never widened
        {"mode5Kept", request(5, 8, 0, 3000, 300, 508, 300, 508), 0, 301, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setScan(c.p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.longScan, 1u);
        EXPECT_EQ(scan.cropActive, c.cropActive);
        EXPECT_EQ(scan.rawBytesPerLine, c.rawBytesPerLine);
        EXPECT_EQ(scan.outBytesPerLine, c.outBytesPerLine);
        if (c.cropActive) {
            EXPECT_EQ(scan.cropCount, c.p.pixelsPerLine);
            EXPECT_LE(scan.cropOffset + scan.cropCount, scan.outBytesPerLine * 8 / scan.scanDepth);
        }
        closeSession();
    }
}

// The reader's pause after a long scan, by mode and resolution class.
TEST(SetScanParameter, LongScanTailPause) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        ScanParameters p;
        uint16_t tailPauseMs;
    } cases[] = {
        {"grey150", request(2, 8, 0, 3000, 300, 508, 150, 254), 1500},
        {"grey300", request(2, 8, 0, 3000, 300, 508, 300, 508), 1000},
        {"grey600", request(2, 8, 0, 3000, 300, 508, 600, 1016), 1000},
        {"colour300x1200", request(4, 24, 0, 3000, 300, 508, 300, 2032), 2500},
        // the vertical class is checked before the horizontal one
        {"colour600x1200", request(4, 24, 0, 3000, 300, 508, 600, 2032), 2500},
        {"colour600", request(4, 24, 0, 3000, 300, 508, 600, 1016), 1500},
        {"colour300", request(4, 24, 0, 3000, 300, 508, 300, 508), 1000},
        {"colour150", request(4, 24, 0, 3000, 300, 508, 150, 254), 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setScan(c.p), 0);
        EXPECT_EQ(shared().scan.longScan, 1u);
        EXPECT_EQ(shared().scan.tailPauseMs, c.tailPauseMs);
        closeSession();
    }
}

TEST(SetScanParameter, SmallLongScanReadsExtraLeadLines) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    struct {
        const char *name;
        ScanParameters p;
        uint16_t leadLines, rawLines, motorLines, start;
        uint32_t rawTotalBytes;
    } cases[] = {
        // 113 lines of 301 bytes: 228 more; start 13734 - 228 * 1200 / 300
        {"startMovesBack", request(5, 8, 0, 27000, 2400, 824, 300, 103, SP_UNITS_2400),
         238, 341, 103, 12822, 341u * 301},
        // 882 lines of 76 bytes: 466 more; the back-off 7456 exceeds the
        // distance 234, so the start is the back-off itself
        {"startIsTheBackOff", request(5, 8, 0, 0, 2400, 27824, 75, 869, SP_UNITS_2400),
         468, 1348, 880, 7456, 1348u * 76},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setScan(c.p), 0);
        const ScanWorkingState &scan = shared().scan;
        EXPECT_EQ(scan.longScan, 1u);
        EXPECT_EQ(scan.cropActive, 0u);
        EXPECT_EQ(scan.leadLines, c.leadLines);
        EXPECT_EQ(scan.rawLines, c.rawLines);
        EXPECT_EQ(scan.rawLines - scan.leadLines, c.motorLines);
        EXPECT_EQ(scan.rawTotalBytes, c.rawTotalBytes);
        EXPECT_GE(scan.rawTotalBytes, 102400u);
        EXPECT_EQ(startRegisters(), c.start);
        closeSession();
    }
}

TEST(SetScanParameter, SecondRequestWhileASessionIsOpen) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    ASSERT_EQ(setScan(request(2, 8, 0, 0, 2550, 3300, 2550, 3300)), 0);
    const ScanWorkingState scanBefore = shared().scan;
    const RegisterSaveList listBefore = shared().saveList;
    const ScanParameters other = request(4, 24, 0, 0, 1000, 1000, 2000, 2000);

    // From this process: refused, the open session untouched.
    EXPECT_EQ(setScan(other), ERR_BUSY);
    EXPECT_EQ(scanValue(), 1);
    EXPECT_EQ(process().sessionOpen, 1u);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(std::memcmp(&scanBefore, &shared().scan, sizeof scanBefore), 0);
    EXPECT_EQ(std::memcmp(&listBefore, &shared().saveList, sizeof listBefore), 0);

    // From another process (the real library in a second process).
    {
        Peer peer;
        ASSERT_TRUE(peer.start({"setscan"}));
        EXPECT_EQ(peer.line(), "setscan 0 150");
        EXPECT_EQ(peer.finish(), 0);
    }
    EXPECT_EQ(scanValue(), 1);
    EXPECT_EQ(process().sessionOpen, 1u);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(std::memcmp(&scanBefore, &shared().scan, sizeof scanBefore), 0);
    closeSession();

    // Another process holds the session: this one is refused and the other
    // process's session stays open.
    {
        Peer peer;
        ASSERT_TRUE(peer.start({"setscan", "wait"}));
        ASSERT_EQ(peer.line(), "setscan 1 0");
        const ScanWorkingState peerScan = shared().scan;
        EXPECT_EQ(scanValue(), 1);
        EXPECT_EQ(setScan(other), ERR_BUSY);
        EXPECT_EQ(scanValue(), 1);
        EXPECT_EQ(process().sessionOpen, 0u);
        EXPECT_EQ(busyValue(), 0);
        EXPECT_EQ(std::memcmp(&peerScan, &shared().scan, sizeof peerScan), 0);
        EXPECT_EQ(peer.finish(), 0);
    }
    // The peer ended with its session open: its unload closed the session.
    EXPECT_EQ(scanValue(), 0);

    // Another call inside the device: one waits its 500 ms, two refuse at once.
    for (int busy : {1, 2}) {
        for (int i = 0; i < busy; ++i) busyIncrement();
        EXPECT_EQ(setScan(other), ERR_BUSY);
        EXPECT_EQ(busyValue(), busy);
        EXPECT_EQ(scanValue(), 0);
        for (int i = 0; i < busy; ++i) busyDecrement();
    }
}

TEST(SetScanParameter, DeviceFailureClosesTheSession) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    const ScanParameters p = request(2, 8, 0, 0, 2550, 3300, 2550, 3300);

    uint64_t before = scanner.server.requestCount.load();
    ASSERT_EQ(setScan(p), 0);
    const uint64_t requests = scanner.server.requestCount.load() - before;
    closeSession();

    // The first request fails (the wake-up): nothing computed.
    scanner.server.faults.failRequest = scanner.server.requestCount.load() + 1;
    EXPECT_EQ(setScan(p), ERR_DEVICE_IO);
    EXPECT_EQ(scanValue(), 0);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(process().sessionOpen, 0u);

    // The last request of the setup is the write of register 38.
    ASSERT_EQ(setScan(request(4, 24, 0, 0, 2550, 3300, 2550, 3300)), 0);
    closeSession();
    scanner.server.faults.failRequest = scanner.server.requestCount.load() + requests;
    EXPECT_EQ(setScan(p), ERR_DEVICE_IO);
    EXPECT_EQ(scanValue(), 0);
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(process().sessionOpen, 0u);
    {
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        EXPECT_EQ(scanner.device.registers[38], 21);  // still the colour scan's
    }
    EXPECT_EQ(scanColumn(38), 20);  // the column was ahead of the chip

    // A process whose device did not open.
    processDetach();
    process().lastError = 0;
    EXPECT_EQ(SetScanParameter(&p), 0);
    EXPECT_EQ(process().lastError, uint32_t{ERR_DEVICE_IO});
}

// A shared block that no InitializeScanner has filled (no save list, or a
// register shadow without timing) cannot take a scan program: refused with
// 151, the session closed again.
TEST(SetScanParameter, UninitialisedBlockIsRefused) {
    struct Case {
        const char *name;
        void (*spoil)();
    };
    const Case cases[] = {
        {"noSaveList", [] { std::memset(&shared().saveList, 0, sizeof shared().saveList); }},
        {"noShadow", [] { std::memset(shared().registerShadow, 0, sizeof shared().registerShadow); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WarmScanner scanner;
        ASSERT_TRUE(scanner.ready);
        c.spoil();
        EXPECT_EQ(setScan(request(2, 8, 0, 0, 2550, 3300, 2550, 3300)), ERR_BAD_PARAMETERS);
        EXPECT_EQ(scanValue(), 0);
        EXPECT_EQ(busyValue(), 0);
        EXPECT_EQ(process().sessionOpen, 0u);
    }
}

// The bytes the library does not consult (and channelSelect, the overrides
// without SP_FIXED_RESOLUTION, the unnamed flag bits) may hold anything: the
// scan comes out the same, byte for byte.
TEST(SetScanParameter, UnconsultedBytesChangeNothing) {
    WarmScanner scanner;
    ASSERT_TRUE(scanner.ready);
    const ScanParameters requests[] = {
        request(0, 1, 0, 0, 2550, 3300, 2550, 3300),
        request(4, 24, 0, 0, 2550, 3300, 2550, 3300),
        request(2, 8, 0, 0, 2550, 3300, 638, 825),        // preview
        request(4, 24, 1000, 3000, 300, 478, 300, 478),   // widened long scan
        request(1, 1, 0, 0, 2550, 3300, 2550, 3300),
    };
    const int unconsulted[] = {15, 16, 17, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30, 31,
                               32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
    std::vector<uint8_t> first;
    for (size_t r = 0; r < std::size(requests); ++r) {
        SCOPED_TRACE(r);
        for (uint8_t fill : {0x00, 0xFF, 0x5A}) {
            ScanParameters p = requests[r];
            auto *bytes = reinterpret_cast<uint8_t *>(&p);
            for (int offset : unconsulted) bytes[offset] = static_cast<uint8_t>(fill + offset);
            // flag bits without a meaning here
            p.scanFlags = static_cast<uint16_t>(p.scanFlags | (fill & 0x0FBF) | (fill == 0xFF ? 0x1000 : 0));
            ASSERT_EQ(setScan(p), 0);
            std::vector<uint8_t> outcome(sizeof(ScanWorkingState) + sizeof(RegisterSaveList) + REGISTER_IMAGE_SIZE);
            std::memcpy(outcome.data(), &shared().scan, sizeof(ScanWorkingState));
            std::memcpy(outcome.data() + sizeof(ScanWorkingState), &shared().saveList, sizeof(RegisterSaveList));
            std::memcpy(outcome.data() + sizeof(ScanWorkingState) + sizeof(RegisterSaveList),
                        shared().registerShadow, REGISTER_IMAGE_SIZE);
            if (fill == 0x00) first = outcome;
            else EXPECT_TRUE(outcome == first) << "fill " << int(fill);
            closeSession();
        }
    }
}

}  // namespace
