// Tests of the virtual scanner's JPEG and TIFF documents and of the
// resolution a document is placed at: the one its file records (PNG pHYs,
// TIFF resolution tags, JPEG JFIF density or EXIF), 300 dpi when it records
// none, a requested one over either; and damaged or unsupported files
// refused with the file and the problem named.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sim/document.h"
#include "sim/virtual_scanner.h"
#include "support/document_files.h"
#include "support/test_support.h"

using namespace sim;
using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// The resolution a document is placed at by a virtual scanner started with
// it: the whole way from the file to the glass. Empty error on success.
struct Placement {
    // Stays 0 when the scanner fails to start, so a refused case never carries a resolution.
    uint32_t dpi = 0;
    std::string error;
};

// Goes through the same start path a user of the virtual scanner would: start with the file and
// the requested dpi, read back the dpi the document was placed at, then stop the scanner, so no
// case leaves a scanner running for the next one.
Placement place(const std::string &path, uint32_t requested) {
    VirtualScannerOptions options;
    options.documentPath = path;
    options.documentDpi = requested;
    Placement result;
    VirtualScanner *scanner = startVirtualScanner(options, &result.error);
    if (scanner == nullptr) {
        // The refusal checks below look for words in the error, so a failure that gave no message
        // must not leave the error empty, where it would read as success.
        if (result.error.empty()) result.error = "failed without a message";
        return result;
    }
    // Read while the scanner is still running; the pointer is not used after stopVirtualScanner.
    result.dpi = virtualDocumentDpi(scanner);
    stopVirtualScanner(scanner);
    return result;
}

// ---------------------------------------------------------------------------

struct ResolutionCase {
    const char *name;
    // Writes the case's file at the given path and returns false if it could not, which stops the
    // case at once.
    std::function<bool(const std::string &)> write;
    uint32_t requested;  // 0: from the file
    uint32_t dpi;        // expected placement; 0 when refused
    const char *says;    // a word of the refusal
};

TEST(DocumentResolution, TakenFromTheFileUnlessGiven) {
    // The inner lambda copies phys because it is stored in the case table and called after png has
    // returned.
    auto png = [](Phys phys) { return [phys](const std::string &p) { return writePng(p, &phys); }; };
    auto tiff = [](float x, float y, int unit) {
        return [=](const std::string &p) {
            TiffLayout s;
            s.resolutionTags = true;
            s.xResolution = x;
            s.yResolution = y;
            s.unit = unit;
            return writeTiff(p, s);
        };
    };
    // JFIF density units: 0 gives an aspect ratio only, 1 dots per inch, 2 dots per centimetre.
    auto jfif = [](int unit, uint16_t x, uint16_t y) {
        return [=](const std::string &p) {
            JpegLayout s;
            s.densityUnit = unit;
            s.xDensity = x;
            s.yDensity = y;
            return writeJpeg(p, s);
        };
    };
    // jfifToo also writes a JFIF segment beside the EXIF block, so the case can check which of the
    // two wins.
    auto exif = [](bool jfifToo, Bytes block) {
        return [=](const std::string &p) {
            JpegLayout s;
            s.jfif = jfifToo;
            s.exif = block;
            return writeJpeg(p, s);
        };
    };
    // A binary greyscale PNM of one pixel with maxval 9; PNM has no place for a resolution, so
    // only the 300 default or a requested value can apply.
    auto pnm = [](const std::string &p) { return writeBytes(p, {'P', '5', ' ', '1', ' ', '1', ' ', '9', '\n', 3}); };
    // Worked values: 100 per cm times 2.54 is 254 dpi; 47.25 per cm is 120.015, rounded to 120; an
    // EXIF rational of 100 over 2 per cm is 50 per cm, or 127 dpi; 10 pixels per metre is 0.254
    // dpi; 400000 per metre is 10160 dpi. A requested dpi overrides the file even when its two
    // axes disagree.
    const ResolutionCase cases[] = {
        {"pnm records none", pnm, 0, 300, ""},
        {"pnm given 75", pnm, 75, 75, ""},
        {"png without pHYs", [](const std::string &p) { return writePng(p, nullptr); }, 0, 300, ""},
        // 5906 pixels per metre is 150.01 dpi; 11811 is 299.9994.
        {"png pHYs 150 dpi", png({5906, 5906, PNG_RESOLUTION_METER}), 0, 150, ""},
        {"png pHYs 300 dpi", png({11811, 11811, PNG_RESOLUTION_METER}), 0, 300, ""},
        {"png pHYs 150 dpi given 600", png({5906, 5906, PNG_RESOLUTION_METER}), 600, 600, ""},
        {"png pHYs aspect ratio only", png({3, 3, PNG_RESOLUTION_UNKNOWN}), 0, 300, ""},
        {"png pHYs across and down differ", png({5906, 11811, PNG_RESOLUTION_METER}), 0, 0, "150 x 300"},
        {"png pHYs differ but given", png({5906, 11811, PNG_RESOLUTION_METER}), 200, 200, ""},
        {"png pHYs below 1 dpi", png({10, 10, PNG_RESOLUTION_METER}), 0, 0, "outside"},
        {"png pHYs above the range", png({400000, 400000, PNG_RESOLUTION_METER}), 0, 0, "outside"},
        {"tiff without resolution tags", [](const std::string &p) { return writeTiff(p, TiffLayout{}); }, 0, 300, ""},
        {"tiff 200 per inch", tiff(200, 200, RESUNIT_INCH), 0, 200, ""},
        {"tiff 72 with the unit left to its default", tiff(72, 72, -1), 0, 72, ""},
        {"tiff 100 per centimetre", tiff(100, 100, RESUNIT_CENTIMETER), 0, 254, ""},
        {"tiff 47.25 per centimetre", tiff(47.25f, 47.25f, RESUNIT_CENTIMETER), 0, 120, ""},
        {"tiff unit none", tiff(2, 2, RESUNIT_NONE), 0, 300, ""},
        {"tiff 200 per inch given 100", tiff(200, 200, RESUNIT_INCH), 100, 100, ""},
        {"tiff across and down differ", tiff(300, 600, RESUNIT_INCH), 0, 0, "different"},
        {"jpeg jfif 72 dpi", jfif(1, 72, 72), 0, 72, ""},
        {"jpeg jfif 240 dpi given 300", jfif(1, 240, 240), 300, 300, ""},
        // 40 dots per cm: 101.6 dpi.
        {"jpeg jfif 40 dots per cm", jfif(2, 40, 40), 0, 102, ""},
        {"jpeg jfif aspect ratio only", jfif(0, 1, 1), 0, 300, ""},
        {"jpeg without jfif", [](const std::string &p) {
             // A JPEG with neither JFIF nor EXIF records no density, so it falls back to 300.
             JpegLayout s;
             s.jfif = false;
             return writeJpeg(p, s);
         }, 0, 300, ""},
        {"jpeg exif 240 dpi, big-endian", exif(false, exifBlock(true, 240, 240, 1, RESUNIT_INCH)), 0, 240, ""},
        {"jpeg exif 50 per cm, little-endian", exif(false, exifBlock(false, 100, 100, 2, RESUNIT_CENTIMETER)), 0,
         127, ""},
        {"jpeg exif under a jfif aspect ratio", exif(true, exifBlock(true, 180, 180, 1, RESUNIT_INCH)), 0, 180, ""},
        {"jpeg exif with a zero denominator", exif(false, exifBlock(true, 240, 240, 0, RESUNIT_INCH)), 0, 300, ""},
        {"jpeg exif cut short", exif(false, Bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3}), 0,
         300, ""},
    };
    TempDir dir;
    for (const ResolutionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the table gives each file a distinct name, so an error naming the
        // path points to one case.
        const std::string path = dir.path + "/document-" + std::to_string(&c - cases);
        ASSERT_TRUE(c.write(path));
        Placement placed = place(path, c.requested);
        // An expected dpi of 0 marks a case that must be refused.
        if (c.dpi != 0) {
            EXPECT_EQ(placed.error, "");
            EXPECT_EQ(placed.dpi, c.dpi);
        } else {
            // A refusal must name the file and the problem, and tell the user to give the
            // resolution instead.
            EXPECT_NE(placed.error.find(path), std::string::npos) << placed.error;
            EXPECT_NE(placed.error.find(c.says), std::string::npos) << placed.error;
            EXPECT_NE(placed.error.find("give the resolution"), std::string::npos) << placed.error;
        }
    }
    // Without a document the test chart lies at 300 dpi, or at the one given.
    EXPECT_EQ(place("", 0).dpi, 300u);
    // With no document path a requested dpi still applies, the same as it does over a file.
    EXPECT_EQ(place("", 150).dpi, 150u);
}

// ---------------------------------------------------------------------------

struct PixelCase {
    const char *name;
    std::function<bool(const std::string &)> write;
    uint32_t width, height;
    Bytes rgb;
    int tolerance;  // per sample (JPEG is lossy)
};

// Expands each grey value into an equal RGB triple: {0, 128} gives 0,0,0,128,128,128.
Bytes greyRgb(std::initializer_list<uint8_t> values) {
    Bytes rgb;
    for (uint8_t v : values) rgb.insert(rgb.end(), {v, v, v});
    return rgb;
}

TEST(DocumentLoad, JpegAndTiffOfEveryKindComeOutAsRgb) {
    auto tiffOf = [](TiffLayout layout) { return [layout](const std::string &p) { return writeTiff(p, layout); }; };
    auto jpegOf = [](JpegLayout layout) { return [layout](const std::string &p) { return writeJpeg(p, layout); }; };
    TiffLayout rgb8, rgbLzw, grey16, bilevel, rgba, minIsWhite;
    rgbLzw.compression = COMPRESSION_LZW;
    // Both bytes of each 16-bit sample are equal, so the samples are 0, 0x8080 and 0xFFFF in
    // either byte order.
    grey16 = {3, 1, 1, 16, PHOTOMETRIC_MINISBLACK, false, 0, 0, -1, COMPRESSION_NONE,
              {0x00, 0x00, 0x80, 0x80, 0xFF, 0xFF}};  // native order: 0, 0x8080, 0xFFFF
    // 0xA0 0x40 is 1010 0000 0100 0000; the first ten bits, 1010000001, read with 1 as white, give
    // white, black, white, six blacks, white.
    bilevel = {10, 1, 1, 1, PHOTOMETRIC_MINISBLACK, false, 0, 0, -1, COMPRESSION_NONE, {0xA0, 0x40}};
    // Min-is-white reverses the scale, each value v becoming 255 minus v: 0, 100 and 255 become
    // 255, 155 and 0.
    minIsWhite = {3, 1, 1, 8, PHOTOMETRIC_MINISWHITE, false, 0, 0, -1, COMPRESSION_NONE, {0, 100, 255}};
    // Unassociated alpha over white: none is white, full the colour, half half way.
    rgba = {3, 1, 4, 8, PHOTOMETRIC_RGB, false, 0, 0, -1, COMPRESSION_NONE, {0, 0, 0, 0, 100, 0, 0, 255, 0, 0, 0, 128}};
    JpegLayout colour, progressive, grey, cmyk;
    progressive.progressive = true;
    grey.space = JCS_GRAYSCALE;
    grey.width = 16;
    grey.height = 8;
    // The first 64 samples are the top four rows of the 16 by 8 image, so it is dark above and
    // light below.
    for (int i = 0; i < 16 * 8; ++i) grey.data.push_back(i < 64 ? 40 : 220);
    // CMYK as libjpeg writes it with its Adobe marker: stored inverted (255
    // no ink). Top half cyan ink only, bottom half 50 % black.
    cmyk.space = JCS_CMYK;
    // The first 128 pixels fill the top 8 rows of 16 by 16: C at 0 is full cyan ink once inverted,
    // so red is absent; K at 128 is about half black.
    for (int i = 0; i < 16 * 16; ++i) {
        if (i < 128) cmyk.data.insert(cmyk.data.end(), {0, 255, 255, 255});
        else cmyk.data.insert(cmyk.data.end(), {255, 255, 255, 128});
    }
    // Splits the height evenly among the bands, each colour repeated for its share of rows;
    // rows(16, 8, two bands) gives 4 rows, or 64 pixels, per band. A height that does not divide
    // evenly yields fewer pixels and fails the size check.
    auto rows = [](uint32_t w, uint32_t h, std::initializer_list<std::initializer_list<uint8_t>> bands) {
        Bytes rgb;
        uint32_t per = h / uint32_t(bands.size());
        for (const auto &band : bands)
            for (uint32_t i = 0; i < per * w; ++i) rgb.insert(rgb.end(), band.begin(), band.end());
        return rgb;
    };
    const PixelCase cases[] = {
        {"tiff rgb 8", tiffOf(rgb8), 8, 6, quadrants(8, 6), 0},
        {"tiff rgb lzw", tiffOf(rgbLzw), 8, 6, quadrants(8, 6), 0},
        {"tiff grey 16", tiffOf(grey16), 3, 1, {}, 0},  // filled below: byte order is the machine's
        {"tiff bilevel", tiffOf(bilevel), 10, 1, greyRgb({255, 0, 255, 0, 0, 0, 0, 0, 0, 255}), 0},
        {"tiff min-is-white", tiffOf(minIsWhite), 3, 1, greyRgb({255, 155, 0}), 0},
        {"tiff rgba", tiffOf(rgba), 3, 1, {255, 255, 255, 100, 0, 0, 127, 127, 127}, 1},
        {"jpeg colour", jpegOf(colour), 16, 16, quadrants(16, 16), 4},
        {"jpeg progressive", jpegOf(progressive), 16, 16, quadrants(16, 16), 4},
        {"jpeg grey", jpegOf(grey), 16, 8, rows(16, 8, {{40, 40, 40}, {220, 220, 220}}), 2},
        {"jpeg cmyk", jpegOf(cmyk), 16, 16, rows(16, 16, {{0, 255, 255}, {128, 128, 128}}), 3},
    };
    TempDir dir;
    for (const PixelCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A file per case, named by its index, so a failed case leaves a file that can be told
        // apart from the others.
        const std::string path = dir.path + "/image-" + std::to_string(&c - cases);
        ASSERT_TRUE(c.write(path));
        DocumentImage img;
        std::string error;
        ASSERT_TRUE(loadDocument(path, &img, &error)) << error;
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
        Bytes expected = c.rgb;
        // Only the 16-bit TIFF case leaves its expected pixels empty; 0x8080 scaled to 8 bits is
        // 128.
        if (expected.empty()) {
            // 16-bit samples written in the machine's order: 0, 0x8080, 0xFFFF on
            // little-endian x86 read as 0, 0x8080 -> 128, 0xFFFF -> 255.
            expected = greyRgb({0, 128, 255});
        }
        // Sizes must match before the loop, which indexes img.rgb up to the expected length.
        ASSERT_EQ(img.rgb.size(), expected.size());
        int worst = 0;
        // The largest difference over all samples is checked against the case's tolerance, which
        // is 0 for the lossless TIFF cases.
        for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(int(img.rgb[i]) - int(expected[i])));
        EXPECT_LE(worst, c.tolerance);
    }
}

// ---------------------------------------------------------------------------

struct RefusalCase {
    const char *name;
    Bytes file;
    const char *says;
};

// Keeps at most the first keep bytes; a keep past the end returns the whole file.
Bytes cut(const Bytes &b, size_t keep) { return Bytes(b.begin(), b.begin() + long(std::min(keep, b.size()))); }

TEST(DocumentLoad, DamagedOrUnsupportedFilesAreRefusedWithTheReason) {
    TempDir dir;
    const std::string scratch = dir.path + "/scratch";
    JpegLayout big;
    big.width = 64;
    big.height = 64;
    big.data = quadrants(64, 64);
    // The scratch file is rewritten for each source, so each one is read back before the next
    // write.
    ASSERT_TRUE(writeJpeg(scratch, big));
    const Bytes jpeg = readBytes(scratch);
    JpegLayout prog = big;
    prog.progressive = true;
    ASSERT_TRUE(writeJpeg(scratch, prog));
    const Bytes progressive = readBytes(scratch);
    TiffLayout tspec;
    tspec.width = 64;
    tspec.height = 64;
    ASSERT_TRUE(writeTiff(scratch, tspec));
    const Bytes tiff = readBytes(scratch);
    // These checks make sure the fixed cut points below fall inside the files: 400 bytes into the
    // JPEG, 2000 into the TIFF.
    ASSERT_GT(jpeg.size(), 600u);
    ASSERT_GT(tiff.size(), 64u * 64 * 3);

    // A JPEG whose frame header claims 65000 x 65000 pixels.
    Bytes hugeJpeg = jpeg;
    // After the FF C0 marker come the length (2 bytes), the precision (1), then the height and
    // width (2 each, big-endian), so both are set to 0xFDE8, which is 65000; the bound keeps i + 8
    // inside the file.
    for (size_t i = 2; i + 9 < hugeJpeg.size(); ++i)
        if (hugeJpeg[i] == 0xFF && hugeJpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            hugeJpeg[i + 5] = hugeJpeg[i + 7] = 0xFD;
            hugeJpeg[i + 6] = hugeJpeg[i + 8] = 0xE8;
            break;
        }
    // A TIFF whose width tag claims 100000 (little-endian, as libtiff writes here).
    ASSERT_EQ(tiff[0], 'I');
    Bytes hugeTiff = tiff;
    {
        // The little-endian TIFF header holds the first IFD's offset in bytes 4 to 7; the IFD
        // starts with a two-byte entry count, then 12-byte entries of tag, type, count and value.
        uint32_t ifd = hugeTiff[4] | hugeTiff[5] << 8 | hugeTiff[6] << 16 | uint32_t(hugeTiff[7]) << 24;
        uint16_t n = uint16_t(hugeTiff[ifd] | hugeTiff[ifd + 1] << 8);
        for (uint16_t e = 0; e < n; ++e) {
            uint8_t *entry = hugeTiff.data() + ifd + 2 + 12 * e;
            if ((entry[0] | entry[1] << 8) == TIFFTAG_IMAGEWIDTH) {
                // SHORT or LONG: a LONG value 100000 in the value field
                entry[2] = TIFF_LONG, entry[3] = 0;
                // 100000 is 0x0186A0, stored low byte first in the value field.
                entry[8] = 0xA0, entry[9] = 0x86, entry[10] = 0x01, entry[11] = 0;
            }
        }
    }
    // A restart marker where the baseline JPEG has none, in its entropy-coded data.
    Bytes corruptJpeg = jpeg;
    for (size_t i = 2; i + 1 < corruptJpeg.size(); ++i)
        if (corruptJpeg[i] == 0xFF && corruptJpeg[i + 1] == 0xDA) {  // SOS: the data follows its header
            // The SOS length counts its own two bytes, so i + 2 plus the length is the first byte
            // of entropy-coded data; FF D5 is then planted 40 bytes in.
            const size_t data = i + 2 + (size_t(corruptJpeg[i + 2]) << 8 | corruptJpeg[i + 3]);
            corruptJpeg[data + 40] = 0xFF;
            corruptJpeg[data + 41] = 0xD5;
            break;
        }
    // An LZW TIFF whose image data (written after the 8-byte header) is noise.
    tspec.compression = COMPRESSION_LZW;
    ASSERT_TRUE(writeTiff(scratch, tspec));
    Bytes corruptTiff = readBytes(scratch);
    ASSERT_GT(corruptTiff.size(), 400u);
    // Overwrites bytes 8 to 199 with a falling sequence, starting at 0xF7; the size check above
    // keeps these writes inside the file.
    for (size_t i = 8; i < 200; ++i) corruptTiff[i] = uint8_t(0xFF - i);
    const RefusalCase cases[] = {
        {"jpeg with a stray marker in its data", corruptJpeg, "Corrupt JPEG data"},
        {"tiff with noise for its lzw data", corruptTiff, "bad TIFF image data"},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "JPEG"},
        {"bmp", {'B', 'M', 60, 0, 0, 0, 0, 0, 0, 0, 54, 0}, "TIFF"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "PNG"},
        {"jpeg magic only", {0xFF, 0xD8, 0xFF}, "JPEG"},
        {"jpeg cut after the headers", cut(jpeg, 400), "truncated"},
        {"jpeg cut in the data", cut(jpeg, jpeg.size() - 40), "truncated"},
        {"progressive jpeg cut in the data", cut(progressive, progressive.size() - 40), "truncated"},
        {"jpeg huge", hugeJpeg, "too large"},
        {"tiff header only", cut(tiff, 8), "TIFF"},
        {"tiff magic only", cut(tiff, 4), "TIFF"},
        {"tiff cut in the data", cut(tiff, 2000), "TIFF"},
        {"tiff huge", hugeTiff, "too large"},
        {"bigtiff magic only", {'I', 'I', 43, 0, 8, 0, 0, 0}, "TIFF"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "/bad-" + std::to_string(&c - cases);
        ASSERT_TRUE(writeBytes(path, c.file));
        DocumentImage img;
        // Values planted in the output so the test can check that a refused load leaves it
        // untouched and its pixels empty.
        img.width = 7;
        img.dpiX = 5;
        std::string error;
        EXPECT_FALSE(loadDocument(path, &img, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(img.width, 7u);
        EXPECT_EQ(img.dpiX, 5);
        EXPECT_TRUE(img.rgb.empty());
    }
    // An unsupported file names every format that is read.
    ASSERT_TRUE(writeBytes(scratch, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}));
    DocumentImage img;
    std::string error;
    ASSERT_FALSE(loadDocument(scratch, &img, &error));
    // A single refusal has to list every format that can be read, not just one of them.
    for (const char *format : {"PNM", "PNG", "JPEG", "TIFF"}) EXPECT_NE(error.find(format), std::string::npos) << error;
}

// Truncations, bit flips and noise in JPEG and TIFF files: each load is a
// clean success or a clean failure, never a crash, an exit, a leak or an
// overrun (the sanitizer build watches for those).
TEST(DocumentLoad, DamagedJpegAndTiffNeverCrash) {
    TempDir dir;
    const std::string scratch = dir.path + "/scratch";
    std::vector<Bytes> seeds;
    JpegLayout j;
    j.width = 24;
    j.height = 16;
    j.data = quadrants(24, 16);
    ASSERT_TRUE(writeJpeg(scratch, j));
    seeds.push_back(readBytes(scratch));
    j.progressive = true;
    ASSERT_TRUE(writeJpeg(scratch, j));
    seeds.push_back(readBytes(scratch));
    TiffLayout t;
    t.resolutionTags = true;
    t.xResolution = t.yResolution = 300;
    ASSERT_TRUE(writeTiff(scratch, t));
    seeds.push_back(readBytes(scratch));
    t.compression = COMPRESSION_LZW;
    ASSERT_TRUE(writeTiff(scratch, t));
    seeds.push_back(readBytes(scratch));
    // A fixed seed makes every run try the same 2000 damaged files, so a failure can be repeated.
    std::mt19937 rng(2718);
    const std::string path = dir.path + "/fuzz";
    int successes = 0, failures = 0;
    for (int i = 0; i < 2000; ++i) {
        // The four seeds are taken in turn: baseline JPEG, progressive JPEG, plain TIFF and LZW
        // TIFF.
        Bytes b = seeds[size_t(i) % seeds.size()];
        switch (rng() % 3) {
        case 0:
            // Keeps between 4 and size minus 1 bytes, so the magic bytes survive and the file is
            // still read as its format.
            b.resize(4 + rng() % (b.size() - 4));
            break;
        case 1:
            // The bound is drawn again on each pass but is at least 1 when k is 0 and at most 4,
            // so between one and four bits are flipped, the magic included.
            for (int k = 0; k < 1 + int(rng() % 4); ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        default:
            // From a random start at byte 4 or later, bytes at random strides of 1 to 16 are
            // replaced with random values.
            for (size_t k = 4 + rng() % (b.size() - 4); k < b.size(); k += 1 + rng() % 16) b[k] = uint8_t(rng());
            break;
        }
        ASSERT_TRUE(writeBytes(path, b));
        DocumentImage img;
        std::string error;
        if (loadDocument(path, &img, &error)) {
            ++successes;
            // A success must still give a whole image: three bytes for each pixel, a nonzero
            // width, and finite, non-negative resolutions.
            ASSERT_EQ(img.rgb.size(), size_t(img.width) * img.height * 3);
            ASSERT_GT(img.width, 0u);
            ASSERT_TRUE(img.dpiX >= 0 && std::isfinite(img.dpiX) && img.dpiY >= 0 && std::isfinite(img.dpiY));
        } else {
            ++failures;
            ASSERT_NE(error.find(path), std::string::npos) << error;
        }
    }
    // Both outcomes must occur, so the damage is neither always harmless nor always fatal.
    EXPECT_GT(successes, 0);
    EXPECT_GT(failures, 0);
}

}  // namespace
