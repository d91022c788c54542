// The streaming image writers: every format and every kind of line (bilevel,
// grey, colour) written through a sink and read back with the format's own
// library (PDF with poppler's pdfinfo and pdftoppm), checking size, depth,
// resolution and content; a sink that fails; several PDF pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_decode.h"
#include "support/test_support.h"
#include "tools/frontend/image_writer.h"

using namespace frontend;
using namespace testing_support;

namespace {

enum class Kind { Bilevel, Grey, Colour };

// Builds the shape of one page. A bilevel line packs eight pixels per byte, rounding up, so width
// 38 gives (38 + 7) / 8 = 5 bytes, with the last two bits as padding. Grey and colour lines take
// one byte per sample, so colour at width 200 is 600 bytes.
ImageShape shapeOf(Kind kind, uint32_t width, uint32_t height, uint32_t xDpi, uint32_t yDpi) {
    ImageShape s;
    s.width = width;
    s.height = height;
    s.channels = kind == Kind::Colour ? 3 : 1;
    s.bitsPerSample = kind == Kind::Bilevel ? 1 : 8;
    s.xDpi = xDpi;
    s.yDpi = yDpi;
    s.bytesPerLine = kind == Kind::Bilevel ? (width + 7) / 8 : width * s.channels;
    return s;
}

// The test picture as 8-bit samples: blocks of 8 x 8 pixels with values
// that differ strongly, so JPEG and PDF keep them recognisable.
uint8_t sample(uint32_t x, uint32_t y, uint32_t c) {
    // Each 8 x 8 block gets one value, and only 230 or 20 ever come out. For example, pixel (0, 0)
    // gives 85 for channel 1, which is below 128 and so 20, and 170 for channel 2, which gives
    // 230.
    return static_cast<uint8_t>(((x / 8) * 37 + (y / 8) * 91 + c * 85) % 256 >= 128 ? 230 : 20);
}

// The line starts zeroed, so the padding bits after the last bilevel pixel stay clear.
std::vector<uint8_t> lineOf(const ImageShape &s, uint32_t y) {
    std::vector<uint8_t> line(s.bytesPerLine, 0);
    for (uint32_t x = 0; x < s.width; ++x) {
        if (s.bitsPerSample == 1) {
            // Bits are filled most significant first. A dark sample (20) sets the bit, which the
            // writer takes as black. Bilevel and grey both use channel 1 of the pattern, so they
            // draw the same picture.
            if (sample(x, y, 1) < 128) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // set = black
        } else {
            // Colour samples are interleaved R, G, B per pixel, at byte x * 3 + c.
            for (uint32_t c = 0; c < s.channels; ++c) line[x * s.channels + c] = sample(x, y, s.channels == 3 ? c : 1);
        }
    }
    return line;
}

// The expected 8-bit value of pixel (x, y), channel c, as a decoder sees it.
uint8_t expected(const ImageShape &s, uint32_t x, uint32_t y, uint32_t c) {
    // A set (black) bit decodes to 0 and a clear bit to 255, the reverse of the stored bit.
    if (s.bitsPerSample == 1) return sample(x, y, 1) < 128 ? 0 : 255;
    return sample(x, y, s.channels == 3 ? c : 1);
}

// Writes the same page `pages` times and stops at the first call that fails. The error text is
// reported only if the writer was opened. The file is closed whether or not writing succeeded.
bool writeImage(ImageFormat format, const ImageShape &s, const std::string &path, int pages = 1) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::string error;
    ImageWriter *w = imageWriterOpen(format, fileByteSink(file), &error);
    bool ok = w != nullptr;
    for (int page = 0; ok && page < pages; ++page) {
        ok = imageWriterBeginPage(w, s, &error);
        for (uint32_t y = 0; ok && y < s.height; ++y) ok = imageWriterWriteLine(w, lineOf(s, y).data(), &error);
        // The `ok &&` keeps EndPage from being called after a failed line, so its error cannot
        // overwrite the first one.
        ok = ok && imageWriterEndPage(w, &error);
    }
    ok = ok && imageWriterClose(w, &error);
    if (!ok && w) ADD_FAILURE() << error;
    std::fclose(file);
    return ok;
}

// A fileBits of 0 skips the bit-depth check, which is what the PDF cases use. JPEG bilevel expects
// 8 bits because the picture comes back as grey samples.
struct Case {
    ImageFormat format;
    Kind kind;
    uint32_t fileBits;     // bits per sample the file must hold
    uint32_t tolerance;    // largest mean difference per sample allowed (lossy formats)
};

std::string caseName(const testing::TestParamInfo<Case> &info) {
    // This array is indexed by the Kind value, so its order must match the enum.
    const char *kinds[] = {"bilevel", "grey", "colour"};
    return std::string(imageFormatName(info.param.format)) + "_" + kinds[static_cast<int>(info.param.kind)];
}

class WriterRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(WriterRoundTrip, DecodesToTheLinesWritten) {
    const Case c = GetParam();
    testing_support::TempDir dir;
    // Width not a multiple of 16 and height not of the PDF band, to reach edges.
    ImageShape s = shapeOf(c.kind, 200, 150, 150, 300);
    std::string path = dir.path + "/image";
    ASSERT_TRUE(writeImage(c.format, s, path));
    Decoded d;
    // Starts at 1 so that formats other than PDF pass the page-count check. Only decodePdf sets
    // it.
    int pages = 1;
    bool decoded = false;
    switch (c.format) {
    case ImageFormat::Pnm: decoded = decodePnm(readFile(path), &d); break;
    case ImageFormat::Png: decoded = decodePng(path, &d); break;
    case ImageFormat::Tiff: decoded = decodeTiff(path, &d); break;
    case ImageFormat::Jpeg: decoded = decodeJpeg(path, &d); break;
    case ImageFormat::Pdf: decoded = decodePdf(path, s, &d, &pages); break;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(d.width, s.width);
    EXPECT_EQ(d.height, s.height);
    EXPECT_EQ(d.channels, s.channels);
    // Skipped when fileBits is 0.
    if (c.fileBits) {
        EXPECT_EQ(d.bits, c.fileBits);
    }
    // The x and y resolutions differ (150 and 300), so a writer that swapped them would fail here.
    EXPECT_EQ(d.xDpi, s.xDpi);
    EXPECT_EQ(d.yDpi, s.yDpi);
    // Decoded samples are row-major, with channels interleaved per pixel.
    ASSERT_EQ(d.samples.size(), size_t{s.width} * s.height * s.channels);
    // Lossless formats must give every sample back; lossy ones (and the
    // rendered PDF) are compared inside the 8 x 8 blocks, away from edges.
    uint64_t difference = 0, compared = 0;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            // For lossy cases only the inner 4 x 4 of each block (offsets 2 to 5) is compared,
            // away from block borders, where compression and rendering blur values. With tolerance
            // 0 every sample is compared. Height 150 ends in a partial block of rows 144 to 149,
            // of which rows 146 to 149 are still compared.
            if (c.tolerance > 0 && (x % 8 < 2 || x % 8 > 5 || y % 8 < 2 || y % 8 > 5)) continue;
            for (uint32_t ch = 0; ch < s.channels; ++ch) {
                int got = d.samples[(size_t{y} * s.width + x) * s.channels + ch];
                difference += static_cast<uint64_t>(std::abs(got - expected(s, x, y, ch)));
                ++compared;
            }
        }
    // Guards the division below against zero.
    ASSERT_GT(compared, 0u);
    // The mean is an integer division, so it rounds down. JPEG colour may differ by up to 12 per
    // sample on average, while lossless formats must match exactly.
    EXPECT_LE(difference / compared, c.tolerance);
}

// Every format is crossed with every kind, fifteen cases in all, each named by caseName.
INSTANTIATE_TEST_SUITE_P(
    Formats, WriterRoundTrip,
    testing::Values(Case{ImageFormat::Pnm, Kind::Bilevel, 1, 0}, Case{ImageFormat::Pnm, Kind::Grey, 8, 0},
                    Case{ImageFormat::Pnm, Kind::Colour, 8, 0}, Case{ImageFormat::Png, Kind::Bilevel, 1, 0},
                    Case{ImageFormat::Png, Kind::Grey, 8, 0}, Case{ImageFormat::Png, Kind::Colour, 8, 0},
                    Case{ImageFormat::Tiff, Kind::Bilevel, 1, 0}, Case{ImageFormat::Tiff, Kind::Grey, 8, 0},
                    Case{ImageFormat::Tiff, Kind::Colour, 8, 0}, Case{ImageFormat::Jpeg, Kind::Bilevel, 8, 8},
                    Case{ImageFormat::Jpeg, Kind::Grey, 8, 8}, Case{ImageFormat::Jpeg, Kind::Colour, 8, 12},
                    Case{ImageFormat::Pdf, Kind::Bilevel, 0, 2}, Case{ImageFormat::Pdf, Kind::Grey, 0, 2},
                    Case{ImageFormat::Pdf, Kind::Colour, 0, 2}),
    caseName);

// A bilevel image whose width is not a multiple of 8 (its lines end in a
// padded byte) has its exact width in every format.
TEST(WriterBilevel, WidthsBetweenBytes) {
    for (ImageFormat format : {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Jpeg,
                               ImageFormat::Pdf}) {
        SCOPED_TRACE(imageFormatName(format));
        testing_support::TempDir dir;
        // Width 38 leaves two padding bits in the fifth byte of every line.
        ImageShape s = shapeOf(Kind::Bilevel, 38, 40, 75, 75);
        std::string path = dir.path + "/image";
        ASSERT_TRUE(writeImage(format, s, path));
        Decoded d;
        int pages = 1;
        bool decoded = false;
        switch (format) {
        case ImageFormat::Pnm: decoded = decodePnm(readFile(path), &d); break;
        case ImageFormat::Png: decoded = decodePng(path, &d); break;
        case ImageFormat::Tiff: decoded = decodeTiff(path, &d); break;
        case ImageFormat::Jpeg: decoded = decodeJpeg(path, &d); break;
        case ImageFormat::Pdf: decoded = decodePdf(path, s, &d, &pages); break;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(d.width, 38u);
        EXPECT_EQ(d.height, 40u);
        // Only the lossless formats are compared pixel by pixel here. JPEG and PDF are checked for
        // size only.
        if (format == ImageFormat::Pnm || format == ImageFormat::Png || format == ImageFormat::Tiff) {
            ASSERT_EQ(d.samples.size(), size_t{38} * 40);
            for (uint32_t y = 0; y < 40; ++y)
                for (uint32_t x = 0; x < 38; ++x)
                    ASSERT_EQ(d.samples[size_t{y} * 38 + x], expected(s, x, y, 0)) << x << "," << y;
        }
    }
}

// A PDF whose next page cannot be finished keeps the pages before it as a
// complete document; the other formats, and a PDF without a finished page,
// have nothing to keep.
TEST(WriterPdf, DroppingAnUnfinishedPageKeepsTheOthers) {
    testing_support::TempDir dir;
    ImageShape s = shapeOf(Kind::Grey, 100, 130, 100, 100);
    std::string path = dir.path + "/kept.pdf";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string error;
    ImageWriter *w = imageWriterOpen(ImageFormat::Pdf, fileByteSink(file), &error);
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    // With no page finished, the drop is refused. The begun page stays open and becomes the first
    // page of the loop below.
    EXPECT_FALSE(imageWriterDropPage(w)) << "no finished page to keep";
    for (int page = 0; page < 2; ++page) {
        // Page 0 reuses the page begun above, so BeginPage is called only from the second page on.
        if (page > 0) {
            ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
        }
        for (uint32_t y = 0; y < s.height; ++y) ASSERT_TRUE(imageWriterWriteLine(w, lineOf(s, y).data(), &error));
        ASSERT_TRUE(imageWriterEndPage(w, &error)) << error;
    }
    // The third page stops after more than one band.
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    // Writes only 100 of the 130 lines, leaving the third page unfinished.
    for (uint32_t y = 0; y < 100; ++y) ASSERT_TRUE(imageWriterWriteLine(w, lineOf(s, y).data(), &error));
    // Only ended pages are counted, so the open third page is not included.
    EXPECT_EQ(imageWriterPages(w), 2u);
    // The drop succeeds because two finished pages exist. Close then completes the document
    // without the third page.
    ASSERT_TRUE(imageWriterDropPage(w));
    ASSERT_TRUE(imageWriterClose(w, &error)) << error;
    std::fclose(file);
    Decoded d;
    int pages = 0;
    ASSERT_TRUE(decodePdf(path, s, &d, &pages));
    EXPECT_EQ(pages, 2);
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.height, 130u);

    // This sink accepts every write, so only the writer's own rules decide the result. A
    // single-image format refuses the drop, and Abort releases the writer without finishing the
    // file.
    w = imageWriterOpen(ImageFormat::Png, [](const uint8_t *, size_t) { return true; }, &error);
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    EXPECT_FALSE(imageWriterDropPage(w));
    imageWriterAbort(w);
}

// writeImage repeats the same page, so all three PDF pages share one size.
TEST(WriterPdf, OnePagePerImage) {
    testing_support::TempDir dir;
    ImageShape s = shapeOf(Kind::Grey, 100, 130, 100, 100);
    std::string path = dir.path + "/pages.pdf";
    ASSERT_TRUE(writeImage(ImageFormat::Pdf, s, path, 3));
    Decoded d;
    int pages = 0;
    ASSERT_TRUE(decodePdf(path, s, &d, &pages));
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.height, 130u);
}

TEST(WriterErrors, SinkFailureAndMisuseAreReported) {
    for (ImageFormat format : {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Jpeg,
                               ImageFormat::Pdf}) {
        SCOPED_TRACE(imageFormatName(format));
        size_t accepted = 0;
        // Accepts at most 64 bytes in total. A write that would cross the limit is refused and not
        // counted, so the sink stays refused from then on.
        ByteSink failing = [&](const uint8_t *, size_t length) {
            if (accepted + length > 64) return false;
            accepted += length;
            return true;
        };
        std::string error;
        ImageWriter *w = imageWriterOpen(format, failing, &error);
        ASSERT_NE(w, nullptr);
        ImageShape s = shapeOf(Kind::Colour, 64, 64, 300, 300);
        // The failure may surface at any step from BeginPage to Close, depending on when each
        // format first writes. Every format must fail somewhere and leave an error message.
        bool ok = imageWriterBeginPage(w, s, &error);
        for (uint32_t y = 0; ok && y < s.height; ++y) ok = imageWriterWriteLine(w, lineOf(s, y).data(), &error);
        ok = ok && imageWriterEndPage(w, &error);
        ok = ok && imageWriterClose(w, &error);
        // After a failure the writer is released with Abort instead of Close.
        if (!ok && w) imageWriterAbort(w);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(error.empty());
    }

    // A page must be complete, and only PDF takes a second one.
    std::string error;
    ImageWriter *w = imageWriterOpen(ImageFormat::Png, [](const uint8_t *, size_t) { return true; }, &error);
    ImageShape s = shapeOf(Kind::Grey, 8, 2, 300, 300);
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    ASSERT_TRUE(imageWriterWriteLine(w, lineOf(s, 0).data(), &error));
    // Only one of the page's two lines was written, so ending the page is refused.
    EXPECT_FALSE(imageWriterEndPage(w, &error));
    imageWriterAbort(w);
    w = imageWriterOpen(ImageFormat::Pnm, [](const uint8_t *, size_t) { return true; }, &error);
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    for (uint32_t y = 0; y < 2; ++y) ASSERT_TRUE(imageWriterWriteLine(w, lineOf(s, y).data(), &error));
    // A line beyond the page height is rejected, but the page itself stays valid, and EndPage
    // still succeeds.
    EXPECT_FALSE(imageWriterWriteLine(w, lineOf(s, 0).data(), &error));
    ASSERT_TRUE(imageWriterEndPage(w, &error));
    // PNM refuses a second page. Close still succeeds with the one finished page.
    EXPECT_FALSE(imageWriterBeginPage(w, s, &error));
    EXPECT_TRUE(imageWriterClose(w, &error));
}

TEST(WriterFormats, NamesAndExtensions) {
    struct NameCase {
        const char *path;
        bool known;
        ImageFormat format;
    };
    // Extensions match without regard to case, and only the last path component counts, so a dot
    // in a directory name neither helps nor hurts. Unknown or missing extensions return false, and
    // the format is then not checked.
    const NameCase cases[] = {{"a.png", true, ImageFormat::Png},      {"dir.v2/a.PNG", true, ImageFormat::Png},
                              {"scan.tif", true, ImageFormat::Tiff},  {"scan.tiff", true, ImageFormat::Tiff},
                              {"x.jpg", true, ImageFormat::Jpeg},     {"x.JPEG", true, ImageFormat::Jpeg},
                              {"p.pbm", true, ImageFormat::Pnm},      {"p.ppm", true, ImageFormat::Pnm},
                              {"doc.pdf", true, ImageFormat::Pdf},    {"noext", false, ImageFormat::Pnm},
                              {"dir.png/noext", false, ImageFormat::Pnm}, {"a.gif", false, ImageFormat::Pnm}};
    for (const NameCase &c : cases) {
        ImageFormat format = ImageFormat::Pnm;
        EXPECT_EQ(imageFormatFromPath(c.path, &format), c.known) << c.path;
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.path;
        }
    }
}

}  // namespace
