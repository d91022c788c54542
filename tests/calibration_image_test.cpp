// What calibration does to images, measured on the bytes ReadScan delivers
// from the test chart: a white area comes out flat across the whole width,
// the grey steps and colour patches come out at the level the loaded lookup
// table gives for their reflectance once shading has brought the white
// strip to full scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/shared_state.h"
#include "do418z.h"
#include "sim/document.h"
#include "support/scan_rig.h"
#include "support/test_support.h"
#include <string>

namespace {

using testing_support::ScanRig;
using testing_support::scanRequest;

constexpr uint32_t DPI = 150;  // of the scans and of the chart read back

struct Image {
    uint32_t width = 0, height = 0, channels = 1;
    std::vector<uint8_t> bytes;
    uint8_t at(uint32_t x, uint32_t y, uint32_t c) const { return bytes[(y * width + x) * channels + c]; }
};

// One whole scan of the area (1/300 inch) at DPI, grey or colour.
Image scan(ScanRig &rig, uint16_t left, uint16_t top, uint16_t width, uint16_t height, bool colour) {
    Image image;
    ScanParameters p = scanRequest(left, top, width, height, DPI, DPI, colour ? 4 : 2, colour ? 24 : 8);
    if (SetScanParameter(&p) != 1) {
        ADD_FAILURE() << "SetScanParameter: " << process().lastError;
        return image;
    }
    image.channels = colour ? 3 : 1;
    image.width = shared().scan.outBytesPerLine / image.channels;
    image.height = shared().scan.outLines;
    image.bytes.assign(size_t{image.width} * image.height * image.channels, 0);
    if (StartScan() != 1) {
        ADD_FAILURE() << "StartScan: " << process().lastError;
        return Image{};
    }
    if (ReadScan(0, image.bytes.data(), static_cast<uint32_t>(image.bytes.size())) != 1)
        ADD_FAILURE() << "ReadScan: " << process().lastError;
    EXPECT_EQ(1, StopScan());
    return image;
}

// The lookup table the last scan left in a bank of the chip.
std::vector<uint8_t> lookupTable(uint8_t bank) {
    std::vector<uint8_t> table(1024, 0);
    EXPECT_EQ(1, ReadGammaShadingTable(0, 0, bank, table.data(), 1024, 0));
    return table;
}

// What the chip gives for a document value: shading maps the strip's
// reflectance (that of value 255) to level 1023.
uint8_t predicted(const std::vector<uint8_t> &table, uint8_t value) {
    return table[value * 1023u / 255u];
}

// Mean of channel c over a square of `half` pixels around (x, y).
double mean(const Image &image, uint32_t x, uint32_t y, uint32_t half, uint32_t c) {
    double sum = 0;
    uint32_t n = 0;
    for (uint32_t yy = y - half; yy <= y + half; ++yy)
        for (uint32_t xx = x - half; xx <= x + half; ++xx, ++n) sum += image.at(xx, yy, c);
    return sum / n;
}

struct CalibratedChart : ::testing::Test {
    ScanRig rig{"", DPI};
    sim::DocumentImage chart = sim::makeTestChart(DPI);
    void SetUp() override {
        ASSERT_TRUE(rig.ready);
        rig.clock.speed = 1000;
        ASSERT_EQ(1, DoCalibration(0, 0, 0)) << process().lastError;
    }
    uint8_t chartValue(double xInch, double yInch, uint32_t c) const {
        const uint32_t x = static_cast<uint32_t>(xInch * DPI), y = static_cast<uint32_t>(yInch * DPI);
        return chart.rgb[(size_t{y} * chart.width + x) * 3 + c];
    }
};

// A uniform light grey sheet over the whole glass (grey rather than white,
// so that no level clips at 255 and hides the sensor's fall-off toward its
// ends): no column strays more than 2 levels from the median of the
// columns, and the median is what the table gives for the sheet.
TEST(CalibratedSheet, UniformGreyIsFlatAcrossTheWidth) {
    testing_support::TempDir docs;
    sim::DocumentImage sheet;
    sheet.width = 9 * DPI;
    sheet.height = 2 * DPI;
    sheet.rgb.assign(size_t{sheet.width} * sheet.height * 3, 180);
    const std::string path = docs.path + "/sheet.ppm";
    std::string error;
    ASSERT_TRUE(sim::writePnm(path, sheet, &error)) << error;
    ScanRig rig{path, DPI};
    ASSERT_TRUE(rig.ready);
    rig.clock.speed = 1000;
    ASSERT_EQ(1, DoCalibration(0, 0, 0)) << process().lastError;
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        Image image = scan(rig, 0, 60, 2550, 300, colour);
        ASSERT_GT(image.width, 1000u);
        for (uint32_t c = 0; c < image.channels; ++c) {
            std::vector<double> columns(image.width, 0);
            for (uint32_t x = 0; x < image.width; ++x) {
                for (uint32_t y = 0; y < image.height; ++y) columns[x] += image.at(x, y, c);
                columns[x] /= image.height;
            }
            std::vector<double> sorted = columns;
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
            const double median = sorted[sorted.size() / 2];
            EXPECT_NEAR(median, predicted(lookupTable(colour ? c : 2), 180), 3.0) << "channel " << c;
            for (uint32_t x = 0; x < image.width; ++x)
                ASSERT_NEAR(columns[x], median, 2.0) << "channel " << c << " column " << x;
        }
    }
}

// Eleven grey steps from black to white: monotone, each within 3 levels of
// the loaded table's value for its reflectance.
TEST_F(CalibratedChart, GreyStepsFollowTheToneCurve) {
    Image image = scan(rig, 0, 0, 7 * 300, 2 * 300, false);
    ASSERT_FALSE(image.bytes.empty());
    const std::vector<uint8_t> table = lookupTable(2);
    double previous = -1;
    for (int step = 0; step < 11; ++step) {
        const double x = 1.25 + 0.5 * step, y = 1.375;
        const double got = mean(image, static_cast<uint32_t>(x * DPI), static_cast<uint32_t>(y * DPI), 8, 0);
        const uint8_t want = predicted(table, chartValue(x, y, 1));
        EXPECT_NEAR(got, want, 3.0) << "step " << step << " (chart value " << int(chartValue(x, y, 1)) << ")";
        EXPECT_GE(got, previous) << "step " << step;
        previous = got;
    }
}

// Seven colour patches: every channel within 4 levels of its table's value.
TEST_F(CalibratedChart, ColourPatchesArePerChannelTrue) {
    Image image = scan(rig, 0, 0, 7 * 300, 3 * 300, true);
    ASSERT_FALSE(image.bytes.empty());
    const std::vector<uint8_t> tables[3] = {lookupTable(0), lookupTable(1), lookupTable(2)};
    for (int patch = 0; patch < 7; ++patch) {
        const double x = 1.25 + 0.75 * patch, y = 2.25;
        for (uint32_t c = 0; c < 3; ++c) {
            const double got = mean(image, static_cast<uint32_t>(x * DPI), static_cast<uint32_t>(y * DPI), 8, c);
            EXPECT_NEAR(got, predicted(tables[c], chartValue(x, y, c)), 4.0)
                << "patch " << patch << " channel " << c << " (chart value " << int(chartValue(x, y, c)) << ")";
        }
    }
}

}  // namespace
