// The streaming image writers: every format and every kind of line (bilevel,
// grey, colour) written through a sink and read back with the format's own
// library (PDF with poppler's pdfinfo and pdftoppm), checking size, depth,
// resolution and content; a sink that fails; several PDF pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <png.h>
#include <string>
#include <tiffio.h>
#include <vector>

#include "support/test_support.h"
#include "tools/frontend/image_writer.h"

using namespace frontend;

namespace {

enum class Kind { Bilevel, Grey, Colour };

ImageShape shapeOf(Kind kind, uint32_t width, uint32_t height, uint32_t xDpi, uint32_t yDpi) {
    ImageShape s;
    s.width = width;
    s.height = height;
    s.channels = kind == Kind::Colour ? 3 : 1;
    s.bitsPerSample = kind == Kind::Bilevel ? 1 : 8;
    s.xDpi = xDpi;
    s.yDpi = yDpi;
    s.bytesPerLine = kind == Kind::Bilevel ? width / 8 : width * s.channels;
    return s;
}

// The test picture as 8-bit samples: blocks of 8 x 8 pixels with values
// that differ strongly, so JPEG and PDF keep them recognisable.
uint8_t sample(uint32_t x, uint32_t y, uint32_t c) {
    return static_cast<uint8_t>(((x / 8) * 37 + (y / 8) * 91 + c * 85) % 256 >= 128 ? 230 : 20);
}

std::vector<uint8_t> lineOf(const ImageShape &s, uint32_t y) {
    std::vector<uint8_t> line(s.bytesPerLine, 0);
    for (uint32_t x = 0; x < s.width; ++x) {
        if (s.bitsPerSample == 1) {
            if (sample(x, y, 1) < 128) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // set = black
        } else {
            for (uint32_t c = 0; c < s.channels; ++c) line[x * s.channels + c] = sample(x, y, s.channels == 3 ? c : 1);
        }
    }
    return line;
}

// The expected 8-bit value of pixel (x, y), channel c, as a decoder sees it.
uint8_t expected(const ImageShape &s, uint32_t x, uint32_t y, uint32_t c) {
    if (s.bitsPerSample == 1) return sample(x, y, 1) < 128 ? 0 : 255;
    return sample(x, y, s.channels == 3 ? c : 1);
}

bool writeImage(ImageFormat format, const ImageShape &s, const std::string &path, int pages = 1) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::string error;
    ImageWriter *w = imageWriterOpen(format, fileByteSink(file), &error);
    bool ok = w != nullptr;
    for (int page = 0; ok && page < pages; ++page) {
        ok = imageWriterBeginPage(w, s, &error);
        for (uint32_t y = 0; ok && y < s.height; ++y) ok = imageWriterWriteLine(w, lineOf(s, y).data(), &error);
        ok = ok && imageWriterEndPage(w, &error);
    }
    ok = ok && imageWriterClose(w, &error);
    if (!ok && w) ADD_FAILURE() << error;
    std::fclose(file);
    return ok;
}

// A decoded image: 8-bit samples, channels per pixel, bits in the file, dpi.
struct Decoded {
    uint32_t width = 0, height = 0, channels = 0, bits = 0, xDpi = 0, yDpi = 0;
    std::vector<uint8_t> samples;
};

std::string readFile(const std::string &path) {
    std::string data;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return data;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
    std::fclose(file);
    return data;
}

// Binary PNM with optional comments after the magic number.
bool decodePnm(const std::string &data, Decoded *out) {
    size_t at = 0;
    auto token = [&]() {
        std::string word;
        while (at < data.size()) {
            char c = data[at];
            if (c == '#') {
                size_t end = data.find('\n', at);
                std::string comment = data.substr(at, end - at);
                unsigned x = 0, y = 0;
                if (std::sscanf(comment.c_str(), "# resolution %ux%u dpi", &x, &y) == 2) out->xDpi = x, out->yDpi = y;
                at = end;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                if (!word.empty()) break;
                ++at;
            } else {
                word += c;
                ++at;
            }
        }
        return word;
    };
    std::string magic = token();
    out->width = std::stoul(token());
    out->height = std::stoul(token());
    uint32_t maxval = magic == "P4" ? 1 : std::stoul(token());
    ++at;  // the single white space before the raster
    out->channels = magic == "P6" ? 3 : 1;
    out->bits = magic == "P4" ? 1 : maxval == 255 ? 8 : 0;
    if (magic == "P4") {
        uint32_t stride = (out->width + 7) / 8;
        for (uint32_t y = 0; y < out->height; ++y)
            for (uint32_t x = 0; x < out->width; ++x)
                out->samples.push_back((data[at + y * stride + x / 8] & (0x80 >> (x % 8))) ? 0 : 255);
        return data.size() == at + stride * out->height;
    }
    out->samples.assign(data.begin() + static_cast<long>(at), data.end());
    return out->samples.size() == size_t{out->width} * out->height * out->channels;
}

bool decodePng(const std::string &path, Decoded *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 w, h;
    int depth, colourType;
    png_get_IHDR(png, info, &w, &h, &depth, &colourType, nullptr, nullptr, nullptr);
    out->width = w;
    out->height = h;
    out->bits = static_cast<uint32_t>(depth);
    out->channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        out->xDpi = static_cast<uint32_t>((xppm * 254 + 5000) / 10000);
        out->yDpi = static_cast<uint32_t>((yppm * 254 + 5000) / 10000);
    }
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < h; ++y) {
        png_read_row(png, row.data(), nullptr);
        out->samples.insert(out->samples.end(), row.begin(), row.end());
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

bool decodeTiff(const std::string &path, Decoded *out) {
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0, photometric = 0, unit = 0;
    float xr = 0, yr = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
    out->width = w;
    out->height = h;
    out->bits = bits;
    out->channels = spp;
    if (unit == RESUNIT_INCH) out->xDpi = static_cast<uint32_t>(xr + 0.5f), out->yDpi = static_cast<uint32_t>(yr + 0.5f);
    std::vector<uint8_t> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) != 1) {
            TIFFClose(t);
            return false;
        }
        for (uint32_t x = 0; x < w * spp; ++x) {
            if (bits == 1) {
                bool set = row[x / 8] & (0x80 >> (x % 8));
                bool black = photometric == PHOTOMETRIC_MINISWHITE ? set : !set;
                out->samples.push_back(black ? 0 : 255);
            } else {
                out->samples.push_back(row[x]);
            }
        }
    }
    TIFFClose(t);
    return true;
}

bool decodeJpeg(const std::string &path, Decoded *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    jpeg_decompress_struct d;
    jpeg_error_mgr error;
    d.err = jpeg_std_error(&error);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    out->width = d.output_width;
    out->height = d.output_height;
    out->channels = static_cast<uint32_t>(d.output_components);
    out->bits = 8;
    if (d.density_unit == 1) out->xDpi = d.X_density, out->yDpi = d.Y_density;
    std::vector<uint8_t> row(size_t{d.output_width} * d.output_components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d, rows, 1);
        out->samples.insert(out->samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(file);
    return true;
}

std::string runCommand(const std::string &command) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

// PDF: the page count and size from pdfinfo, the pixels rendered by pdftoppm
// at the image's resolution (one rendered pixel per scanned pixel).
bool decodePdf(const std::string &path, const ImageShape &s, Decoded *out, int *pages) {
    std::string info = runCommand("pdfinfo '" + path + "' 2>&1");
    size_t at = info.find("Pages:");
    if (at == std::string::npos) {
        ADD_FAILURE() << info;
        return false;
    }
    *pages = std::atoi(info.c_str() + at + 6);
    std::string ppm = path + ".ppm";
    runCommand("pdftoppm -singlefile -f 1 -l 1 -rx " + std::to_string(s.xDpi) + " -ry " + std::to_string(s.yDpi) +
               (s.channels == 3 ? "" : " -gray") + " '" + path + "' > '" + ppm + "'");
    bool ok = decodePnm(readFile(ppm), out);
    std::remove(ppm.c_str());
    out->xDpi = s.xDpi;
    out->yDpi = s.yDpi;
    return ok;
}

struct Case {
    ImageFormat format;
    Kind kind;
    uint32_t fileBits;     // bits per sample the file must hold
    uint32_t tolerance;    // largest mean difference per sample allowed (lossy formats)
};

std::string caseName(const testing::TestParamInfo<Case> &info) {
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
    if (c.fileBits) {
        EXPECT_EQ(d.bits, c.fileBits);
    }
    EXPECT_EQ(d.xDpi, s.xDpi);
    EXPECT_EQ(d.yDpi, s.yDpi);
    ASSERT_EQ(d.samples.size(), size_t{s.width} * s.height * s.channels);
    // Lossless formats must give every sample back; lossy ones (and the
    // rendered PDF) are compared inside the 8 x 8 blocks, away from edges.
    uint64_t difference = 0, compared = 0;
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            if (c.tolerance > 0 && (x % 8 < 2 || x % 8 > 5 || y % 8 < 2 || y % 8 > 5)) continue;
            for (uint32_t ch = 0; ch < s.channels; ++ch) {
                int got = d.samples[(size_t{y} * s.width + x) * s.channels + ch];
                difference += static_cast<uint64_t>(std::abs(got - expected(s, x, y, ch)));
                ++compared;
            }
        }
    ASSERT_GT(compared, 0u);
    EXPECT_LE(difference / compared, c.tolerance);
}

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
        ByteSink failing = [&](const uint8_t *, size_t length) {
            if (accepted + length > 64) return false;
            accepted += length;
            return true;
        };
        std::string error;
        ImageWriter *w = imageWriterOpen(format, failing, &error);
        ASSERT_NE(w, nullptr);
        ImageShape s = shapeOf(Kind::Colour, 64, 64, 300, 300);
        bool ok = imageWriterBeginPage(w, s, &error);
        for (uint32_t y = 0; ok && y < s.height; ++y) ok = imageWriterWriteLine(w, lineOf(s, y).data(), &error);
        ok = ok && imageWriterEndPage(w, &error);
        ok = ok && imageWriterClose(w, &error);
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
    EXPECT_FALSE(imageWriterEndPage(w, &error));
    imageWriterAbort(w);
    w = imageWriterOpen(ImageFormat::Pnm, [](const uint8_t *, size_t) { return true; }, &error);
    ASSERT_TRUE(imageWriterBeginPage(w, s, &error));
    for (uint32_t y = 0; y < 2; ++y) ASSERT_TRUE(imageWriterWriteLine(w, lineOf(s, y).data(), &error));
    EXPECT_FALSE(imageWriterWriteLine(w, lineOf(s, 0).data(), &error));
    ASSERT_TRUE(imageWriterEndPage(w, &error));
    EXPECT_FALSE(imageWriterBeginPage(w, s, &error));
    EXPECT_TRUE(imageWriterClose(w, &error));
}

TEST(WriterFormats, NamesAndExtensions) {
    struct NameCase {
        const char *path;
        bool known;
        ImageFormat format;
    };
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
