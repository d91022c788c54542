// Whole scans end to end on the virtual scanner, as a front end runs them:
// SetScanParameter, StartScan, ReadScan in pieces of uneven size, StopScan.
// Every image kind delivers exactly the bytes its geometry promises, and
// the test chart's registration marks land where the chart puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "support/scan_rig.h"

using testing_support::ScanRig;
using testing_support::scanRequest;

namespace {

// Bytes of one delivered line: the cropped or whole line, one bit per
// sample when halftoned, or a colour line reduced to grey or to bits.
uint32_t deliveredLineBytes(const ScanWorkingState &scan) {
    const uint32_t line = scan.cropActive ? scan.cropLineBytes : scan.outBytesPerLine;
    if (scan.colourMode == 4 && scan.colourReduce == 1) return line / 3;
    if (scan.colourMode == 4 && scan.colourReduce >= 2) return (line / 3 + 7) / 8;
    if (scan.halftoneMode != 0) return line / 8;
    return line;
}

uint32_t deliveredBytes(const ScanWorkingState &scan) {
    return uint32_t{scan.outLines} * deliveredLineBytes(scan);
}

// Reads count bytes with ReadScan in pieces of 1 .. 2 lines + 3 bytes.
bool readInPieces(std::vector<uint8_t> *image, uint32_t count, uint32_t lineBytes, uint32_t seed) {
    image->assign(count, 0xA5);
    std::mt19937 random(seed);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = std::min(count - done, 1 + static_cast<uint32_t>(random() % (2 * lineBytes + 3)));
        if (ReadScan(0, image->data() + done, piece) != 1) {
            ADD_FAILURE() << "ReadScan failed at byte " << done << " with " << process().lastError;
            return false;
        }
        done += piece;
    }
    return true;
}

struct ScanCase {
    const char *name;
    ScanParameters request;
};

ScanParameters with(ScanParameters p, uint8_t halftoneSelect, uint8_t source = 0, uint16_t flags = 0) {
    p.halftoneSelect = halftoneSelect;
    p.source = source;
    p.scanFlags = flags;
    return p;
}

const ScanCase SCAN_CASES[] = {
    {"lineArt300", scanRequest(300, 300, 600, 300, 300, 300, 0, 1)},
    {"dither200", with(scanRequest(300, 300, 600, 300, 200, 200, 1, 1), 1)},
    {"diffusion300", with(scanRequest(300, 300, 600, 300, 300, 300, 1, 1), 2)},
    {"grey300", scanRequest(300, 300, 600, 300, 300, 300, 2, 8)},
    {"grey250", scanRequest(300, 300, 300, 150, 250, 250, 2, 8)},
    {"grey600x1200", scanRequest(375, 300, 150, 75, 600, 1200, 2, 8)},
    {"colour300", scanRequest(300, 300, 300, 150, 300, 300, 4, 24)},
    {"colour150x300", scanRequest(300, 300, 300, 150, 150, 300, 4, 24)},
    {"previewGrey75", scanRequest(0, 0, 2550, 600, 75, 75, 2, 8)},
    {"previewLineArt75", scanRequest(0, 0, 2550, 600, 75, 75, 0, 1)},
    {"longGrey150", with(scanRequest(150, 3400, 300, 100, 150, 150, 2, 8), 1, 1)},
    {"longLineArt300", with(scanRequest(150, 3450, 300, 50, 300, 300, 0, 1), 1, 1)},
};

std::ostream &operator<<(std::ostream &out, const ScanCase &c) { return out << c.name; }

class WholeScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(WholeScan, DeliversExactlyTheImageBytes) {
    const ScanCase &c = GetParam();
    ScanRig rig;
    ASSERT_TRUE(rig.ready);
    ASSERT_EQ(1, rig.setScan(c.request)) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    const uint32_t expected = deliveredBytes(scan);
    ASSERT_GT(expected, 0u);
    ASSERT_EQ(1, StartScan()) << process().lastError;
    std::vector<uint8_t> image;
    ASSERT_TRUE(readInPieces(&image, expected, scan.outBytesPerLine, expected));
    // Not all one value: the scan saw the chart (and the lamps were lit).
    // Long scans lie past the letter-size chart, on the white lid.
    if (!scan.longScan) {
        EXPECT_NE(std::count(image.begin(), image.end(), image[0]), static_cast<long>(image.size()));
    }
    // Nothing beyond: one byte more waits out the limit (in virtual time).
    rig.clock.speed = 100000;
    uint8_t more = 0;
    EXPECT_EQ(0, ReadScan(0, &more, 1));
    EXPECT_EQ(static_cast<uint32_t>(ERR_DATA_TIMEOUT), process().lastError);
    rig.clock.speed = 10;
    EXPECT_EQ(1, StopScan());
    EXPECT_EQ(0, busyValue());
    EXPECT_EQ(0, scanValue());
    EXPECT_EQ(nullptr, shared().scan.ringBuffer);
    EXPECT_FALSE(readerRunning());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, WholeScan, ::testing::ValuesIn(SCAN_CASES),
                         [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

// A record in 1/300 inch (or 1/2400 with SP_UNITS_2400 in flags) with its
// pixel and line counts given outright.
ScanParameters record(uint16_t flags, uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                      uint16_t pixels, uint16_t lines, uint8_t mode, uint8_t bits, uint16_t xOverride = 0,
                      uint16_t yOverride = 0, uint8_t source = 0) {
    ScanParameters p = scanRequest(left, top, width, height, 300, 300, mode, bits);
    p.pixelsPerLine = pixels;
    p.lineCount = lines;
    p.scanFlags = flags;
    p.xResolutionOverride = xOverride;
    p.yResolutionOverride = yOverride;
    p.source = source;
    return p;
}

constexpr uint16_t FIXED = SP_EXTENDED | SP_FIXED_RESOLUTION;

struct RecordCase {
    const char *name;
    ScanParameters request;
    bool accepted;
};

const RecordCase RECORD_CASES[] = {
    // 75 dpi overrides over one inch asking for 600 pixels: raw lines of 75
    // samples cannot give lines of 600 (a preview, so all three in colour).
    {"fixed75Colour600Pixels", record(FIXED, 300, 300, 300, 30, 600, 7, 4, 24, 75, 75), false},
    {"fixed75Grey600Pixels", record(FIXED, 300, 300, 300, 30, 600, 7, 2, 8, 75, 75), false},
    {"fixed75LineArt600Pixels", record(FIXED, 300, 300, 300, 30, 600, 7, 0, 1, 75, 75), false},
    {"fixed300Grey302Pixels", record(FIXED, 300, 300, 300, 30, 302, 7, 2, 8, 300, 300), false},
    // One pixel more than the samples: the raw line's trailing byte ends the line.
    {"fixed300Grey301Pixels", record(FIXED, 300, 300, 300, 30, 301, 7, 2, 8, 300, 300), true},
    {"fixed300Grey16Bit301Pixels", record(FIXED, 300, 300, 300, 30, 301, 7, 2, 16, 300, 300), false},
    // 2400 dpi down the page: the motor's 1200 dpi lines give 10 of the 20.
    {"fixedY2400", record(FIXED, 300, 300, 300, 30, 300, 20, 2, 8, 300, 2400), false},
    {"fixedY2400Colour", record(FIXED, 300, 300, 300, 30, 300, 20, 4, 24, 300, 2400), false},
    // Overrides the raw lines can serve: fewer or as many pixels and lines.
    {"fixed75Grey75Pixels", record(FIXED, 300, 300, 300, 30, 75, 7, 2, 8, 75, 75), true},
    {"fixed1200x600Grey", record(FIXED, 300, 300, 300, 30, 600, 60, 2, 8, 1200, 600), true},
    {"fixed300ColourFewerPixels", record(FIXED, 300, 300, 300, 30, 150, 30, 4, 24, 300, 300), true},
    {"fixed1200YLineArt", record(FIXED, 300, 300, 300, 30, 296, 24, 0, 1, 300, 1200), true},
    // 859 pixels over 20415/2400 inch is 100.98 dpi, truncated to 100: the
    // 100 dpi class reads only 850 samples a line; the next class serves it.
    {"justAbove100Grey", record(SP_UNITS_2400, 0, 2400, 20415, 240, 859, 10, 2, 8), true},
    {"justAbove100Colour", record(SP_UNITS_2400, 0, 2400, 20415, 240, 859, 10, 4, 24), true},
    {"justAbove100Dither", record(SP_UNITS_2400, 0, 2400, 20415, 240, 859, 10, 1, 1), true},
    // A narrow 4-bit grey area at the far end of the glass, on the right: the
    // widened line holds its pixels in half as many bytes, and the crop
    // takes them from there.
    {"longShallowGreyRight", record(0, 2000, 3400, 300, 100, 150, 50, 2, 4, 0, 0, 1), true},
    {"longDeepGreyRight", record(0, 2000, 3400, 300, 100, 150, 50, 2, 16, 0, 0, 1), true},
};

std::ostream &operator<<(std::ostream &out, const RecordCase &c) { return out << c.name; }

class AcceptedRecord : public ::testing::TestWithParam<RecordCase> {};

// Every record SetScanParameter accepts scans start to end inside its own
// buffers (the sanitizer build sees any byte outside them); a record whose
// lines cannot be made from the raw lines is refused with 151 and leaves
// the session closed and the scan state as it was.
TEST_P(AcceptedRecord, ScansInsideItsBuffersOrIsRefused) {
    const RecordCase &c = GetParam();
    ScanRig rig;
    ASSERT_TRUE(rig.ready);
    const ScanWorkingState before = shared().scan;
    process().lastError = 0;
    const int32_t result = rig.setScan(c.request);
    if (!c.accepted) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(static_cast<uint32_t>(ERR_BAD_PARAMETERS), process().lastError);
        EXPECT_EQ(0, scanValue());
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(0u, process().sessionOpen);
        // The setup fetches the capability copy it checks against once; the
        // rest of the scan state is the refused record's to leave alone.
        ScanWorkingState after = shared().scan;
        after.abilityRecordValid = before.abilityRecordValid;
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before)) << "the scan state changed";
        if (result == 1) {
            // Accepted all the same: run it, so the sanitizer build shows where it goes astray.
            if (StartScan() == 1) {
                std::vector<uint8_t> image;
                readInPieces(&image, deliveredBytes(shared().scan), shared().scan.outBytesPerLine, 3);
            }
            StopScan();
        }
        return;
    }
    ASSERT_EQ(1, result) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    const uint32_t expected = deliveredBytes(scan);
    ASSERT_GT(expected, 0u);
    ASSERT_EQ(1, StartScan()) << process().lastError;
    std::vector<uint8_t> image;
    EXPECT_TRUE(readInPieces(&image, expected, deliveredLineBytes(scan), expected));
    EXPECT_EQ(1, StopScan());
    EXPECT_EQ(0, scanValue());
    EXPECT_EQ(nullptr, shared().scan.ringBuffer);
}

INSTANTIATE_TEST_SUITE_P(Records, AcceptedRecord, ::testing::ValuesIn(RECORD_CASES),
                         [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// Centre of the dark cross in a grey image: the mean index of the rows (and
// columns) that hold the most dark pixels.
struct Centre {
    double x = -1, y = -1;
};

Centre crossCentre(const std::vector<uint8_t> &grey, uint32_t width, uint32_t height) {
    const auto [low, high] = std::minmax_element(grey.begin(), grey.end());
    const int threshold = (*low + *high) / 2;
    std::vector<uint32_t> rows(height, 0), cols(width, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (grey[size_t{y} * width + x] < threshold) {
                ++rows[y];
                ++cols[x];
            }
    auto middleOfMost = [](const std::vector<uint32_t> &counts) {
        const uint32_t most = *std::max_element(counts.begin(), counts.end());
        double sum = 0;
        int n = 0;
        for (size_t i = 0; i < counts.size(); ++i)
            if (counts[i] == most) {
                sum += static_cast<double>(i);
                ++n;
            }
        return sum / n;
    };
    return {middleOfMost(cols), middleOfMost(rows)};
}

struct MarkCase {
    const char *name;
    uint16_t markX, markY;   // 1/300 inch
    uint8_t mode;
    uint16_t dpi;
};

class RegistrationMark : public ::testing::TestWithParam<MarkCase> {};

// Half an inch around a mark: its centre lies a quarter inch in, within one
// output pixel.
TEST_P(RegistrationMark, LandsWhereTheChartPutsIt) {
    const MarkCase &c = GetParam();
    ScanRig rig;
    ASSERT_TRUE(rig.ready);
    const ScanParameters p = scanRequest(static_cast<uint16_t>(c.markX - 75), static_cast<uint16_t>(c.markY - 75), 150,
                                         150, c.dpi, c.dpi, c.mode, c.mode == 4 ? 24 : 8);
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    const ScanWorkingState &scan = shared().scan;
    const uint32_t width = p.pixelsPerLine;
    const uint32_t height = p.lineCount;
    ASSERT_EQ(width * (c.mode == 4 ? 3u : 1u), scan.outBytesPerLine);
    ASSERT_EQ(1, StartScan()) << process().lastError;
    std::vector<uint8_t> image;
    ASSERT_TRUE(readInPieces(&image, deliveredBytes(scan), scan.outBytesPerLine, 7));
    EXPECT_EQ(1, StopScan());
    std::vector<uint8_t> grey(size_t{width} * height);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = c.mode == 4 ? image[3 * i + 1] : image[i];
    const Centre centre = crossCentre(grey, width, height);
    const double expected = (75.0 / 300.0) * c.dpi - 0.5;   // pixel i covers [i, i + 1)
    EXPECT_NEAR(expected, centre.x, 1.0);
    EXPECT_NEAR(expected, centre.y, 1.0);
}

const MarkCase MARK_CASES[] = {
    {"topLeftGrey150", 150, 150, 2, 150},
    {"topLeftColour300", 150, 150, 4, 300},
    {"centreGrey300", 1275, 1650, 2, 300},
    {"topRightGrey200", 2400, 150, 2, 200},
};

std::ostream &operator<<(std::ostream &out, const MarkCase &c) { return out << c.name; }

INSTANTIATE_TEST_SUITE_P(TestChart, RegistrationMark, ::testing::ValuesIn(MARK_CASES),
                         [](const ::testing::TestParamInfo<MarkCase> &info) { return std::string(info.param.name); });

}  // namespace
