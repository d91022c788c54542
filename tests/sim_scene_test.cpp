// Tests of the virtual scanner's document images (PNM and PNG loading, the
// test chart, P6 writing) and of the scene the sensor sees at each position.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/document.h"
#include "sim/scene.h"
#include "support/test_support.h"

using namespace sim;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string &header, const Bytes &data = {}) {
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

void writeFile(const std::string &path, const Bytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

Bytes readFile(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = getc(f)) != EOF) b.push_back(uint8_t(c));
    fclose(f);
    return b;
}

Bytes grey(std::initializer_list<uint8_t> values) {
    Bytes rgb;
    for (uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
    return rgb;
}

// A PNG written with libpng. `rows` holds the packed samples of each row.
struct PngSpec {
    uint32_t width, height;
    int colourType, bitDepth;
    bool interlaced;
    Bytes rows;                      // height * rowbytes
    std::vector<png_color> palette;  // for palette images
    Bytes trns;                      // palette alpha, if any
};

bool writePngBody(FILE *f, const PngSpec &s, png_structp png, png_infop info, png_bytep *rowPtrs) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rowPtrs);
    png_write_end(png, nullptr);
    return true;
}

void writePng(const std::string &path, const PngSpec &s) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    size_t rowBytes = s.rows.size() / s.height;
    std::vector<png_bytep> rowPtrs;
    Bytes rows = s.rows;
    for (uint32_t y = 0; y < s.height; ++y) rowPtrs.push_back(rows.data() + y * rowBytes);
    bool ok = writePngBody(f, s, png, info, rowPtrs.data());
    png_destroy_write_struct(&png, &info);
    fclose(f);
    ASSERT_TRUE(ok) << "test PNG writer failed for " << path;
}

struct LoadResult {
    bool ok;
    DocumentImage img;
    std::string error;
};

LoadResult load(const std::string &path) {
    LoadResult r;
    r.ok = loadDocument(path, &r.img, &r.error);
    return r;
}

// ---- loading ----

struct PnmCase {
    const char *name;
    Bytes file;
    uint32_t width, height;
    Bytes rgb;
};

TEST(DocumentLoad, BinaryPnmKindsGiveExactValues) {
    const PnmCase cases[] = {
        // 10 pixels wide: rows padded to two bytes; 1 is black.
        {"p4", bytesOf("P4\n# one bit\n10 2\n", {0xA0, 0x40, 0x01, 0x80}), 10, 2,
         grey({0, 255, 0, 255, 255, 255, 255, 255, 255, 0,  //
               255, 255, 255, 255, 255, 255, 255, 0, 0, 255})},
        {"p5 8 bit", bytesOf("P5 3 1 255\n", {0, 128, 255}), 3, 1, grey({0, 128, 255})},
        // maxval 15: 7 -> 119, 15 -> 255, values above maxval read as maxval.
        {"p5 maxval 15", bytesOf("P5\n4 1\n15\n", {0, 7, 15, 200}), 4, 1, grey({0, 119, 255, 255})},
        // 16 bit, big-endian: 257 * k is exactly k.
        {"p5 16 bit", bytesOf("P5 3 1 65535\n", {0x00, 0x00, 0x80, 0x80, 0xFF, 0xFF}), 3, 1,
         grey({0, 128, 255})},
        {"p6 comments", bytesOf("P6\n# made by hand\n2 # width\n1\n# maxval next\n255\n",
                                {10, 20, 30, 40, 50, 60}),
         2, 1, {10, 20, 30, 40, 50, 60}},
        {"p6 tab and cr", bytesOf("P6\t2\r\n1\t255\r", {1, 2, 3, 4, 5, 6}), 2, 1, {1, 2, 3, 4, 5, 6}},
        // maxval 1000, 16 bit: 1000 -> 255, 500 -> 128, 0 -> 0.
        {"p6 16 bit", bytesOf("P6 1 1 1000\n", {0x03, 0xE8, 0x01, 0xF4, 0x00, 0x00}), 1, 1,
         {255, 128, 0}},
    };
    TempDir dir;
    for (const PnmCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path + "/image.pnm";
        writeFile(path, c.file);
        LoadResult r = load(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.img.width, c.width);
        EXPECT_EQ(r.img.height, c.height);
        EXPECT_EQ(r.img.rgb, c.rgb);
    }
}

struct PngCase {
    const char *name;
    PngSpec spec;
    Bytes rgb;
};

TEST(DocumentLoad, PngOfEveryKindComesOutAsRgb) {
    Bytes rgb2x2 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    // 3 x 3 interlaced grey: Adam7 spreads these over several passes.
    Bytes grey9 = {0, 10, 20, 30, 40, 50, 60, 70, 80};
    const PngCase cases[] = {
        {"rgb 8", {2, 2, PNG_COLOR_TYPE_RGB, 8, false, rgb2x2, {}, {}}, rgb2x2},
        {"grey 16", {2, 1, PNG_COLOR_TYPE_GRAY, 16, false, {0x00, 0x00, 0x80, 0x80}, {}, {}},
         grey({0, 128})},
        {"grey 1 bit", {3, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0xA0}, {}, {}}, grey({255, 0, 255})},
        {"palette 2 bit",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 2, false, {0x18}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Alpha is composited over white: 0 alpha is white, 255 the colour,
        // half alpha half way.
        {"rgba",
         {3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {0, 0, 0, 0, 100, 0, 0, 255, 0, 0, 0, 128}, {}, {}},
         {255, 255, 255, 100, 0, 0, 127, 127, 127}},
        {"palette with transparency",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {{0, 0, 0}, {50, 60, 70}}, {0}},
         {255, 255, 255, 50, 60, 70}},
        {"interlaced grey", {3, 3, PNG_COLOR_TYPE_GRAY, 8, true, grey9, {}, {}},
         grey({0, 10, 20, 30, 40, 50, 60, 70, 80})},
    };
    TempDir dir;
    for (const PngCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path + "/image.png";
        writePng(path, c.spec);
        LoadResult r = load(path);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.img.width, c.spec.width);
        EXPECT_EQ(r.img.height, c.spec.height);
        EXPECT_EQ(r.img.rgb, c.rgb);
    }
}

Bytes validP6() {
    Bytes data;
    for (int i = 0; i < 4 * 3 * 3; ++i) data.push_back(uint8_t(i * 7));
    return bytesOf("P6\n4 3\n255\n", data);
}

struct ErrorCase {
    const char *name;
    Bytes file;       // written to the path unless `missing`
    bool missing;
    const char *says;  // a word the message must hold
};

TEST(DocumentLoad, BadFilesFailWithTheFileAndTheProblemNamed) {
    TempDir dir;
    std::string png = dir.path + "/valid.png";
    writePng(png, {8, 8, PNG_COLOR_TYPE_RGB, 8, false, Bytes(8 * 8 * 3, 99), {}, {}});
    Bytes pngBytes = readFile(png);
    Bytes p6 = validP6();
    const ErrorCase cases[] = {
        {"missing", {}, true, "cannot open"},
        {"empty", {}, false, "empty"},
        {"truncated in the magic", Bytes(p6.begin(), p6.begin() + 1), false, "not an image"},
        {"truncated in the header", Bytes(p6.begin(), p6.begin() + 5), false, "truncated"},
        {"truncated before maxval", Bytes(p6.begin(), p6.begin() + 7), false, "truncated"},
        {"truncated in the data", Bytes(p6.begin(), p6.end() - 1), false, "truncated"},
        {"truncated in the first row", Bytes(p6.begin(), p6.begin() + 14), false, "truncated"},
        {"png truncated", Bytes(pngBytes.begin(), pngBytes.begin() + pngBytes.size() / 2), false,
         "truncated PNG"},
        {"png signature only", Bytes(pngBytes.begin(), pngBytes.begin() + 8), false, "truncated PNG"},
        {"wrong magic", bytesOf("GIF89a\x01\x00\x01\x00"), false, "not an image"},
        {"P9", bytesOf("P9\n1 1\n255\n\x00"), false, "not an image"},
        {"magic glued to a field", bytesOf("P61 1 255\n\x00\x00\x00"), false, "not an image"},
        {"ascii P3", bytesOf("P3\n1 1\n255\n0 0 0\n"), false, "ASCII"},
        {"ascii P1", bytesOf("P1\n1 1\n1\n"), false, "ASCII"},
        {"pam P7", bytesOf("P7\nWIDTH 1\n"), false, "P7"},
        {"zero width", bytesOf("P5 0 3 255\n"), false, "zero"},
        {"zero height", bytesOf("P4 8 0\n"), false, "zero"},
        {"width above the cap", bytesOf("P5 20001 1 255\n"), false, "too large"},
        {"height above the cap", bytesOf("P5 1 30001 255\n"), false, "too large"},
        {"over a gibibyte", bytesOf("P6 20000 20000 255\n"), false, "too large"},
        {"dimension past 32 bits", bytesOf("P5 99999999999999999999 1 255\n"), false, "too large"},
        {"maxval 0", bytesOf("P5 1 1 0\n", {0}), false, "maxval 0"},
        {"maxval above 16 bits", bytesOf("P5 1 1 65536\n", {0, 0}), false, "maxval"},
        {"letter in the header", bytesOf("P5 1 x 255\n", {0}), false, "malformed"},
        {"negative width", bytesOf("P5 -1 1 255\n", {0}), false, "malformed"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path + "/bad-" + std::to_string(&c - cases) + ".img";
        if (!c.missing) writeFile(path, c.file);
        DocumentImage img;
        img.width = 7;
        img.height = 1;
        img.rgb = Bytes(21, 42);
        std::string error;
        EXPECT_FALSE(loadDocument(path, &img, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // A failed load leaves the destination as it was.
        EXPECT_EQ(img.width, 7u);
        EXPECT_EQ(img.rgb, Bytes(21, 42));
    }
    std::string error;
    DocumentImage img;
    EXPECT_FALSE(loadDocument(dir.path, &img, &error)) << "a directory";
    EXPECT_NE(error.find(dir.path), std::string::npos) << error;
}

// Truncations, bit flips and noise after a valid magic: every outcome is a
// clean success or a clean failure, never a crash or an overrun (the
// sanitizer build watches for those).
TEST(DocumentLoad, DamagedFilesNeverCrash) {
    TempDir dir;
    std::string pngPath = dir.path + "/seed.png";
    Bytes tile(16 * 12 * 3);
    for (size_t i = 0; i < tile.size(); ++i) tile[i] = uint8_t(i * 13);
    writePng(pngPath, {16, 12, PNG_COLOR_TYPE_RGB, 8, false, tile, {}, {}});
    std::string ilPath = dir.path + "/seed-interlaced.png";
    writePng(ilPath, {16, 12, PNG_COLOR_TYPE_RGB, 8, true, tile, {}, {}});
    Bytes p4data(2 * 5, 0x5A), p5data(7 * 5 * 2, 0x33);
    const Bytes seeds[] = {validP6(), bytesOf("P4\n# c\n13 5\n", p4data),
                           bytesOf("P5 7 5 4000\n", p5data), readFile(pngPath), readFile(ilPath)};
    std::mt19937 rng(418);
    std::string path = dir.path + "/fuzz.img";
    int successes = 0, failures = 0;
    for (int i = 0; i < 2000; ++i) {
        Bytes b = seeds[i % 5];
        switch (rng() % 3) {
        case 0:
            b.resize(rng() % b.size());
            break;
        case 1:
            for (int k = 0; k < 1 + int(rng() % 4); ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        default:
            b.resize(2 + rng() % 64);
            for (size_t k = 2; k < b.size(); ++k) b[k] = uint8_t(rng());
            break;
        }
        writeFile(path, b);
        DocumentImage img;
        std::string error;
        if (loadDocument(path, &img, &error)) {
            ++successes;
            ASSERT_EQ(img.rgb.size(), size_t(img.width) * img.height * 3);
            ASSERT_GT(img.width, 0u);
        } else {
            ++failures;
            ASSERT_NE(error.find(path), std::string::npos) << error;
        }
    }
    // Both outcomes occurred, so the loop exercised the decoders, not just the magic check.
    EXPECT_GT(successes, 0);
    EXPECT_GT(failures, 0);
}

TEST(DocumentWrite, P6RoundTripsAndFailuresNameTheFile) {
    TempDir dir;
    DocumentImage chart = makeTestChart(50);
    std::string path = dir.path + "/chart.ppm";
    std::string error;
    ASSERT_TRUE(writePnm(path, chart, &error)) << error;
    Bytes written = readFile(path);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 15), bytesOf("P6\n425 550\n255\n"));
    LoadResult r = load(path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.img.width, chart.width);
    EXPECT_EQ(r.img.height, chart.height);
    EXPECT_EQ(r.img.rgb, chart.rgb);

    std::string nowhere = dir.path + "/no-such-dir/chart.ppm";
    EXPECT_FALSE(writePnm(nowhere, chart, &error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
    DocumentImage inconsistent;
    inconsistent.width = 4;
    inconsistent.height = 4;
    EXPECT_FALSE(writePnm(path, inconsistent, &error));
}

// ---- test chart ----

const uint8_t *pixelAt(const DocumentImage &img, uint32_t x, uint32_t y) {
    return img.rgb.data() + (size_t(y) * img.width + x) * 3;
}

bool black(const DocumentImage &img, int64_t x, int64_t y) {
    const uint8_t *p = pixelAt(img, uint32_t(x), uint32_t(y));
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

bool white(const DocumentImage &img, int64_t x, int64_t y) {
    const uint8_t *p = pixelAt(img, uint32_t(x), uint32_t(y));
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

TEST(TestChart, MarksAreBlackCrossesWhereTheySay) {
    // At 300 dpi the marks sit at half an inch from the corners and at the centre.
    std::vector<std::pair<uint32_t, uint32_t>> at300;
    for (const ChartMark &m : testChartMarks(300)) at300.push_back({m.x, m.y});
    EXPECT_EQ(at300, (std::vector<std::pair<uint32_t, uint32_t>>{
                         {150, 150}, {2400, 150}, {150, 3150}, {2400, 3150}, {1275, 1650}}));

    for (uint32_t dpi : {50u, 75u, 150u, 300u}) {
        SCOPED_TRACE(dpi);
        DocumentImage chart = makeTestChart(dpi);
        EXPECT_EQ(chart.width, dpi * 17 / 2);
        EXPECT_EQ(chart.height, dpi * 11);
        ASSERT_EQ(chart.rgb.size(), size_t(chart.width) * chart.height * 3);
        std::vector<ChartMark> marks = testChartMarks(dpi);
        ASSERT_EQ(marks.size(), 5u);
        const int64_t arm = dpi / 8;  // 1/8 inch
        for (const ChartMark &m : marks) {
            int64_t x = m.x, y = m.y;
            ASSERT_LT(x + arm + 3, int64_t(chart.width));
            ASSERT_LT(y + arm + 3, int64_t(chart.height));
            EXPECT_TRUE(black(chart, x, y));
            for (int64_t d = 1; d <= arm; ++d) {
                EXPECT_TRUE(black(chart, x + d, y) && black(chart, x - d, y)) << d;
                EXPECT_TRUE(black(chart, x, y + d) && black(chart, x, y - d)) << d;
            }
            // The quadrants between the arms, and the ends past them, are white.
            for (int64_t sx : {-1, 1})
                for (int64_t sy : {-1, 1}) EXPECT_TRUE(white(chart, x + sx * arm / 2, y + sy * arm / 2));
            EXPECT_TRUE(white(chart, x + arm + 2, y) && white(chart, x - arm - 2, y));
            EXPECT_TRUE(white(chart, x, y + arm + 2) && white(chart, x, y - arm - 2));
        }
    }
    // Out-of-range dpi is clamped to 50..1200.
    EXPECT_EQ(makeTestChart(10).width, 425u);
    EXPECT_EQ(testChartMarks(5000)[4].x, testChartMarks(1200)[4].x);
}

TEST(TestChart, StepsPatchesAndFineLines) {
    DocumentImage chart = makeTestChart(300);
    // Grey steps: centres at 1.25 + 0.5 i inch across, 1.375 inch down; black to white.
    std::vector<int> steps;
    for (uint32_t i = 0; i < 11; ++i) {
        const uint8_t *p = pixelAt(chart, 375 + 150 * i, 412);
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
        steps.push_back(p[0]);
    }
    EXPECT_EQ(steps.front(), 0);
    EXPECT_EQ(steps.back(), 255);
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_GT(steps[i], steps[i - 1] + 20);
    // Colour patches: centres at 1.25 + 0.75 i inch across, 2.25 inch down.
    const uint8_t expect[7][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255}, {0, 255, 255},
                                  {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
    for (uint32_t i = 0; i < 7; ++i) {
        const uint8_t *p = pixelAt(chart, 375 + 225 * i, 675);
        EXPECT_EQ(Bytes(p, p + 3), Bytes(expect[i], expect[i] + 3)) << "patch " << i;
    }
    // Lines of 2/600 inch (group 1 from 2.5 inch) alternate every pixel at
    // 300 dpi, lines of 8/600 inch (group 3 from 5.5 inch) every 4 pixels;
    // vertical lines 3.25..4.5 inch down, horizontal ones 6.5..7.5. Lines of
    // 1/600 inch (group 0 from 1 inch) are finer than a pixel: mid grey.
    for (uint32_t k = 0; k < 40; ++k) {
        EXPECT_EQ(pixelAt(chart, 300 + k, 1100)[0], 127) << k;
        EXPECT_EQ(pixelAt(chart, 400, 1950 + k)[0], 127) << k;
        bool on1 = k % 2 == 0, on3 = (k / 4) % 2 == 0;
        EXPECT_EQ(black(chart, 750 + k, 1100), on1) << k;
        EXPECT_EQ(black(chart, 1650 + k, 1100), on3) << k;
        EXPECT_EQ(black(chart, 1000, 1950 + k), on1) << k;
        EXPECT_EQ(black(chart, 1900, 1950 + k), on3) << k;
    }
}

// ---- scene ----

std::vector<uint16_t> row(const Scene &s, uint32_t y, int channel, uint32_t x0, uint32_t count) {
    std::vector<uint16_t> out(count, 0xBEEF);
    sceneRow(s, y, channel, x0, count, out.data());
    return out;
}

// A grey document with one distinct pixel.
DocumentImage oneDot(uint32_t width, uint32_t height, uint32_t col, uint32_t rowIndex) {
    DocumentImage d;
    d.width = width;
    d.height = height;
    d.rgb.assign(size_t(width) * height * 3, 128);
    uint8_t *p = d.rgb.data() + (size_t(rowIndex) * width + col) * 3;
    p[0] = 10;
    p[1] = 200;
    p[2] = 30;
    return d;
}

constexpr uint32_t GLASS_Y = 500;

TEST(Scene, BandsChangeAtTheirBoundaries) {
    Scene s;
    sceneSetup(s, oneDot(20, 10, 7, 4), 300, GLASS_Y);
    const uint16_t grey128 = documentReflectance(128);
    struct {
        uint32_t y;
        uint16_t expect;
    } const cases[] = {
        {0, HOUSING_REFLECTANCE},          {59, HOUSING_REFLECTANCE},
        {60, STRIP_REFLECTANCE},           {299, STRIP_REFLECTANCE},
        {300, HOUSING_REFLECTANCE},        {GLASS_Y - 1, HOUSING_REFLECTANCE},
        {GLASS_Y, grey128},                {GLASS_Y + 39, grey128},  // last row: 10 rows at 300 dpi
        {GLASS_Y + 40, LID_REFLECTANCE},   {0xFFFFFFFF, LID_REFLECTANCE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.y);
        // Pixel 80 lies on the document; the strip and the bands span the whole sensor.
        std::vector<uint16_t> r = row(s, c.y, 1, 0, 5104);
        EXPECT_EQ(r[80], c.expect);
        if (c.y < GLASS_Y) {
            EXPECT_EQ(r, std::vector<uint16_t>(5104, c.expect));
        }
    }
    EXPECT_LT(HOUSING_REFLECTANCE, REFLECTANCE_ONE / 40);
    EXPECT_GT(STRIP_REFLECTANCE, REFLECTANCE_ONE * 85 / 100);

    // The lid: left of the glass origin and right of the document (20 pixels
    // at 300 dpi cover sensor pixels 75..114).
    std::vector<uint16_t> r = row(s, GLASS_Y, 0, 0, 200);
    EXPECT_EQ(r[74], LID_REFLECTANCE);
    EXPECT_EQ(r[75], grey128);
    EXPECT_EQ(r[114], grey128);
    EXPECT_EQ(r[115], LID_REFLECTANCE);
    EXPECT_EQ(r[0], LID_REFLECTANCE);
    EXPECT_EQ(r[199], LID_REFLECTANCE);
}

TEST(Scene, DocumentValuesGiveReflectance) {
    EXPECT_EQ(documentReflectance(0), 0);
    EXPECT_EQ(documentReflectance(255), PAPER_REFLECTANCE);
    EXPECT_EQ(PAPER_REFLECTANCE, (REFLECTANCE_ONE * 9 + 5) / 10);
    EXPECT_EQ(documentReflectance(128), (PAPER_REFLECTANCE * 128 + 127) / 255);
}

struct DotCase {
    uint32_t dpi, col, rowIndex;
    std::set<uint32_t> xs;  // sensor pixels that see the dot
    uint32_t yFirst, yLast; // carriage positions that see it
};

TEST(Scene, ADocumentPixelAppearsExactlyWhereItLies) {
    const DotCase cases[] = {
        {300, 7, 4, {89, 90}, GLASS_Y + 16, GLASS_Y + 19},
        {600, 7, 4, {82}, GLASS_Y + 8, GLASS_Y + 9},
        {1200, 8, 4, {79}, GLASS_Y + 4, GLASS_Y + 4},
        {150, 7, 4, {103, 104, 105, 106}, GLASS_Y + 32, GLASS_Y + 39},
        {400, 7, 4, {86}, GLASS_Y + 12, GLASS_Y + 14},
        {75, 0, 0, {75, 76, 77, 78, 79, 80, 81, 82}, GLASS_Y, GLASS_Y + 15},
    };
    for (const DotCase &c : cases) {
        SCOPED_TRACE(c.dpi);
        Scene s;
        sceneSetup(s, oneDot(40, 20, c.col, c.rowIndex), c.dpi, GLASS_Y);
        std::set<std::pair<uint32_t, uint32_t>> seen, expected;
        for (uint32_t y = GLASS_Y - 2; y < GLASS_Y + 60; ++y) {
            std::vector<uint16_t> r = row(s, y, 0, 0, 5200);
            for (uint32_t x = 0; x < r.size(); ++x)
                if (r[x] == documentReflectance(10)) seen.insert({x, y});
        }
        for (uint32_t y = c.yFirst; y <= c.yLast; ++y)
            for (uint32_t x : c.xs) expected.insert({x, y});
        EXPECT_EQ(seen, expected);
        uint32_t x = *c.xs.begin();
        EXPECT_EQ(row(s, c.yFirst, 1, x, 1)[0], documentReflectance(200));
        EXPECT_EQ(row(s, c.yFirst, 2, x, 1)[0], documentReflectance(30));
        EXPECT_EQ(row(s, c.yFirst, 9, x, 1)[0], documentReflectance(200)) << "other channels read green";
    }
}

// A row asked for in pieces is the same as asked for whole, whatever the
// starting pixel, and pixels far outside the sensor are lid.
TEST(Scene, PiecesOfARowMatchTheWholeRow) {
    DocumentImage doc(oneDot(300, 8, 0, 0));
    for (size_t i = 0; i < doc.rgb.size(); ++i) doc.rgb[i] = uint8_t(i * 31 + i / 7);
    std::mt19937 rng(7);
    for (uint32_t dpi : {75u, 400u, 600u, 1200u, 1u, 100000u}) {
        SCOPED_TRACE(dpi);
        Scene s;
        sceneSetup(s, doc, dpi, GLASS_Y);
        std::vector<uint16_t> whole = row(s, GLASS_Y, 2, 0, 6000);
        for (int k = 0; k < 50; ++k) {
            uint32_t x0 = rng() % 6000, count = 1 + rng() % (6000 - x0);
            std::vector<uint16_t> piece = row(s, GLASS_Y, 2, x0, count);
            ASSERT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + x0)) << x0 << "+" << count;
        }
        EXPECT_EQ(row(s, GLASS_Y, 2, 0xFFFFFF00u, 0x200),
                  std::vector<uint16_t>(0x200, LID_REFLECTANCE));
        std::vector<uint16_t> untouched(4, 0xBEEF);
        sceneRow(s, GLASS_Y, 0, 0, 0, untouched.data());
        EXPECT_EQ(untouched, std::vector<uint16_t>(4, 0xBEEF));
    }
}

TEST(Scene, SetupFallsBackToTheChartAndKeepsTheStripWhole) {
    Scene s;
    sceneSetup(s, DocumentImage{}, 10, 1000);  // chart, dpi clamped to 50
    EXPECT_EQ(s.documentDpi, 50u);
    EXPECT_EQ(s.document.width, 425u);
    // The first mark's centre (25, 25 at 50 dpi) on the glass: 12 sensor
    // pixels and 24 carriage steps per chart pixel.
    ChartMark m = testChartMarks(50)[0];
    EXPECT_EQ(row(s, 1000 + m.y * 24, 1, GLASS_ORIGIN_X + m.x * 12, 1)[0], 0);
    EXPECT_EQ(row(s, 1000 + m.y * 24 - 8 * 24, 1, GLASS_ORIGIN_X + m.x * 12 - 8 * 12, 1)[0],
              PAPER_REFLECTANCE);

    sceneSetup(s, oneDot(4, 4, 0, 0), 300, 100);  // origin inside the strip
    EXPECT_EQ(s.glassOriginY, STRIP_END_Y);
    EXPECT_EQ(row(s, 299, 0, 80, 1)[0], STRIP_REFLECTANCE);

    // A raster shorter than its dimensions keeps only its complete rows.
    DocumentImage shortDoc = oneDot(4, 4, 0, 0);
    shortDoc.height = 9;
    sceneSetup(s, shortDoc, 1200, GLASS_Y);
    EXPECT_EQ(s.document.height, 4u);
    EXPECT_EQ(row(s, GLASS_Y + 4, 0, 75, 1)[0], LID_REFLECTANCE);
}

}  // namespace
