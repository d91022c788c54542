// The top of the glass, scanned end to end on the virtual scanner: an area
// whose top is the top of the glass starts on the document's first row at
// every vertical resolution, whatever the motor class's line pitch (the lead
// lines of 75, 100, 200 and 400 dpi do not cover the lead distance by
// themselves) and in previews, which read from home instead of travelling.
// The document is white with one black band a quarter inch down: the first
// and last delivered rows are white, and the band starts where the document
// puts it, within one row.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "do418z.h"
#include "sim/document.h"
#include "support/scan_rig.h"
#include "support/test_support.h"

using testing_support::ScanRig;
using testing_support::scanRequest;
using testing_support::TempDir;

namespace {

constexpr uint32_t DOCUMENT_DPI = 600;
constexpr uint32_t BAND_TOP = 150;      // document rows (600 dpi): a quarter inch
constexpr uint32_t BAND_BOTTOM = 300;   // half an inch
constexpr uint16_t AREA_WIDTH = 192;    // 1/300 inch: a whole number of bytes of bits at every resolution
constexpr uint16_t AREA_HEIGHT = 300;   // one inch

// White, 1.5 x 1.5 inch, black from BAND_TOP to BAND_BOTTOM.
std::string writeBandDocument(const std::string &dir) {
    sim::DocumentImage image;
    image.width = 900;
    image.height = 900;
    image.rgb.assign(size_t{image.width} * image.height * 3, 255);
    std::fill(image.rgb.begin() + size_t{BAND_TOP} * image.width * 3,
              image.rgb.begin() + size_t{BAND_BOTTOM} * image.width * 3, 0);
    const std::string path = dir + "/band.ppm";
    std::string error;
    if (!sim::writePnm(path, image, &error)) ADD_FAILURE() << error;
    return path;
}

struct ModeCase {
    const char *name;
    uint8_t mode, bits, halftoneSelect;
    uint16_t flags;
};

const ModeCase MODES[] = {
    {"lineArt", 0, 1, 1, 0},
    {"dither", 1, 1, 1, 0},
    {"diffusion", 1, 1, 2, 0},
    {"grey", 2, 8, 1, 0},
    {"colour", 4, 24, 1, 0},
    // Previews at any resolution read from home and drop the lines up to
    // the area.
    {"greyPreview", 2, 8, 1, SP_EXTENDED | SP_PREVIEW},
    {"colourPreview", 4, 24, 1, SP_EXTENDED | SP_PREVIEW},
};

struct Resolution {
    uint16_t x, y;
};

const Resolution RESOLUTIONS[] = {
    {25, 25},   {50, 50},   {75, 75},   {100, 100}, {150, 150}, {200, 200}, {300, 300}, {400, 400},
    {600, 600}, {600, 75},  {75, 600},  {100, 400}, {400, 100}, {25, 300},  {300, 25},  {200, 600},
};

// Darkness of each delivered row, 0 (white) to 1 (black): the share of set
// bits of a bilevel row (1 is black), else 1 - mean / 255.
std::vector<double> rowDarkness(const std::vector<uint8_t> &image, uint32_t rows, uint32_t lineBytes,
                                bool bilevel) {
    std::vector<double> darkness(rows);
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t *row = image.data() + size_t{r} * lineBytes;
        double sum = 0;
        for (uint32_t i = 0; i < lineBytes; ++i) sum += bilevel ? __builtin_popcount(row[i]) : row[i];
        darkness[r] = bilevel ? sum / (8.0 * lineBytes) : 1.0 - sum / (255.0 * lineBytes);
    }
    return darkness;
}

std::ostream &operator<<(std::ostream &out, const ModeCase &c) { return out << c.name; }

class GlassTop : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GlassTop, WhiteFirstAndLastRowsAndTheDocumentInPlace) {
    const ModeCase &c = GetParam();
    TempDir docDir;
    ScanRig rig(writeBandDocument(docDir.path), DOCUMENT_DPI);
    ASSERT_TRUE(rig.ready);
    for (const Resolution &res : RESOLUTIONS) {
        SCOPED_TRACE(std::to_string(res.x) + " x " + std::to_string(res.y) + " dpi");
        ScanParameters p = scanRequest(0, 0, AREA_WIDTH, AREA_HEIGHT, res.x, res.y, c.mode, c.bits);
        p.halftoneSelect = c.halftoneSelect;
        p.scanFlags = c.flags;
        ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
        const bool bilevel = c.bits == 1;
        const uint32_t lineBytes = bilevel ? p.pixelsPerLine / 8u : p.pixelsPerLine * (c.mode == 4 ? 3u : 1u);
        ASSERT_EQ(1, StartScan()) << process().lastError;
        std::vector<uint8_t> image(size_t{lineBytes} * p.lineCount);
        ASSERT_EQ(1, ReadScan(0, image.data(), static_cast<uint32_t>(image.size()))) << process().lastError;
        EXPECT_EQ(1, StopScan());

        const std::vector<double> darkness = rowDarkness(image, p.lineCount, lineBytes, bilevel);
        EXPECT_LT(darkness.front(), 0.1) << "first row";
        EXPECT_LT(darkness.back(), 0.1) << "last row";
        // The band's first row: row i covers [i, i + 1) / y inch of the area.
        uint32_t first = 0;
        while (first < darkness.size() && darkness[first] < 0.5) ++first;
        const double expected = double(BAND_TOP) * res.y / DOCUMENT_DPI;
        EXPECT_LE(std::fabs(first - expected), 1.0) << "the band starts at row " << first;
        // And is black on its way down.
        const uint32_t middle = (BAND_TOP + BAND_BOTTOM) / 2 * res.y / DOCUMENT_DPI;
        EXPECT_GT(darkness[middle], 0.5) << "row " << middle;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, GlassTop, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

}  // namespace
