// Decoders for the tests of the front end: each image format read back with
// its own library (PDF through poppler's pdfinfo and pdftoppm) into 8-bit
// samples, with the depth and resolution the file declares.
#pragma once
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <string>
#include <tiffio.h>
#include <vector>

#include "tools/frontend/image_writer.h"
#include "tools/frontend/scan_request.h"

namespace testing_support {

using frontend::ImageShape;

// A decoded image: 8-bit samples, channels per pixel, bits in the file, dpi.
struct Decoded {
    // bits is the depth the file declares, while samples are always one byte each; xDpi and yDpi
    // stay 0 when the file gives no resolution in a unit the decoder converts.
    uint32_t width = 0, height = 0, channels = 0, bits = 0, xDpi = 0, yDpi = 0;
    std::vector<uint8_t> samples;
};

// Reads the whole file in 64 KiB chunks; a file that cannot be opened gives an empty string.
inline std::string readFile(const std::string &path) {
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
inline bool decodePnm(const std::string &data, Decoded *out) {
    // at is the cursor shared by token() and the raster reads below; token() skips white space and
    // comments and returns the next word.
    size_t at = 0;
    auto token = [&]() {
        std::string word;
        while (at < data.size()) {
            char c = data[at];
            // A comment runs to its newline; a "# resolution 300x300 dpi" comment sets the
            // resolution as a side effect, and at is left on the newline, which then counts as
            // white space.
            if (c == '#') {
                size_t end = data.find('\n', at);
                std::string comment = data.substr(at, end - at);
                unsigned x = 0, y = 0;
                if (std::sscanf(comment.c_str(), "# resolution %ux%u dpi", &x, &y) == 2) out->xDpi = x, out->yDpi = y;
                at = end;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                // White space ends a word only once the word has begun, so leading white space and
                // blank lines are skipped.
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
    // P4 has no maxval field, so 1 is used for it.
    uint32_t maxval = magic == "P4" ? 1 : std::stoul(token());
    // Exactly one white-space byte follows the header; skipping more would swallow raster bytes
    // that happen to equal a white-space code, such as a 0x0A sample.
    ++at;  // the single white space before the raster
    out->channels = magic == "P6" ? 3 : 1;
    // A bits value of 0 marks a maxval other than 255 in P5 or P6.
    out->bits = magic == "P4" ? 1 : maxval == 255 ? 8 : 0;
    if (magic == "P4") {
        // P4 rows are padded to whole bytes: width 10 gives a stride of 2, and the last 6 bits of
        // each row are unused.
        uint32_t stride = (out->width + 7) / 8;
        for (uint32_t y = 0; y < out->height; ++y)
            for (uint32_t x = 0; x < out->width; ++x)
                out->samples.push_back((data[at + y * stride + x / 8] & (0x80 >> (x % 8))) ? 0 : 255);
        // Success only when the raster fills the data exactly, so trailing or missing bytes both
        // fail.
        return data.size() == at + stride * out->height;
    }
    // P5 and P6 samples are copied as they stand; the size check catches both truncated and
    // overlong rasters.
    out->samples.assign(data.begin() + static_cast<long>(at), data.end());
    return out->samples.size() == size_t{out->width} * out->height * out->channels;
}

inline bool decodePng(const std::string &path, Decoded *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng errors jump back here, after which both structures are freed and the file is closed.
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
    // Only RGB counts as three channels; every other colour type is reported as one.
    out->channels = colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // Pixels per metre to dpi, rounded to the nearest: 11811 gives (2999994 + 5000) / 10000 =
        // 300.
        out->xDpi = static_cast<uint32_t>((xppm * 254 + 5000) / 10000);
        out->yDpi = static_cast<uint32_t>((yppm * 254 + 5000) / 10000);
    }
    // Depths below 8 are widened to 8-bit grey, so each sample takes one byte, while bits keeps
    // the declared depth.
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Needed so that png_get_rowbytes reports the row size after expansion, not the packed size.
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

inline bool decodeTiff(const std::string &path, Decoded *out) {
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
    // Tags read as absent leave their zeroes, and a resolution is kept only when the unit read is
    // inch.
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr);
    out->width = w;
    out->height = h;
    out->bits = bits;
    out->channels = spp;
    // Rounds to the nearest dpi, so 299.6 becomes 300.
    if (unit == RESUNIT_INCH) out->xDpi = static_cast<uint32_t>(xr + 0.5f), out->yDpi = static_cast<uint32_t>(yr + 0.5f);
    std::vector<uint8_t> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) != 1) {
            TIFFClose(t);
            return false;
        }
        // For 1-bit rows, x counts bits from the most significant bit of each byte, and each bit
        // becomes a 0 or 255 sample.
        for (uint32_t x = 0; x < w * spp; ++x) {
            if (bits == 1) {
                bool set = row[x / 8] & (0x80 >> (x % 8));
                // Under MinIsWhite a set bit is black; otherwise a set bit is white.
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

inline bool decodeJpeg(const std::string &path, Decoded *out) {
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
    // libjpeg here delivers 8-bit samples whatever the file holds.
    out->bits = 8;
    // Only density unit 1 is dots per inch; unit 0 (aspect ratio only) and unit 2 (dots per cm)
    // leave dpi at 0.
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

// Captures only the command's stdout, and its exit status is not looked at.
inline std::string runCommand(const std::string &command) {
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
inline bool decodePdf(const std::string &path, const ImageShape &s, Decoded *out, int *pages) {
    // stderr is merged into the output so that pdfinfo's error text appears in the failure
    // message.
    std::string info = runCommand("pdfinfo '" + path + "' 2>&1");
    size_t at = info.find("Pages:");
    if (at == std::string::npos) {
        ADD_FAILURE() << info;
        return false;
    }
    *pages = std::atoi(info.c_str() + at + 6);
    std::string ppm = path + ".ppm";
    // Renders only the first page, at the shape's resolution and in grey unless the shape has
    // three channels, sending pdftoppm's output through the shell into a PPM file.
    runCommand("pdftoppm -singlefile -f 1 -l 1 -rx " + std::to_string(s.xDpi) + " -ry " + std::to_string(s.yDpi) +
               (s.channels == 3 ? "" : " -gray") + " '" + path + "' > '" + ppm + "'");
    bool ok = decodePnm(readFile(ppm), out);
    // The PPM file is removed whether or not it decoded.
    std::remove(ppm.c_str());
    // The resolution is set from the requested rendering, overriding anything the PNM declared.
    out->xDpi = s.xDpi;
    out->yDpi = s.yDpi;
    return ok;
}


// Any format; for PDF the page is rendered at shape's resolution and kind.
inline bool decodeImageFile(frontend::ImageFormat format, const std::string &path, const ImageShape &shape,
                            Decoded *out, int *pages) {
    *pages = 1;
    // pages keeps 1 for every format except PDF, which sets it from pdfinfo.
    switch (format) {
    case frontend::ImageFormat::Pnm: return decodePnm(readFile(path), out);
    case frontend::ImageFormat::Png: return decodePng(path, out);
    case frontend::ImageFormat::Tiff: return decodeTiff(path, out);
    case frontend::ImageFormat::Jpeg: return decodeJpeg(path, out);
    case frontend::ImageFormat::Pdf: return decodePdf(path, shape, out, pages);
    }
    // Reached only for a format value outside the listed cases.
    return false;
}

}  // namespace testing_support
