// Whole scans end to end on the virtual scanner, as a front end runs them:
// SetScanParameter, StartScan, ReadScan in pieces of uneven size, StopScan.
// Every image kind delivers exactly the bytes its geometry promises, and
// the test chart's registration marks land where the chart puts them.
#include <gtest/gtest.h>

#include <algorithm>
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
