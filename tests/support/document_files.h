// Document files for the virtual scanner's tests, written with each
// format's own library: PNG with or without pHYs, TIFF with or without
// resolution tags, JPEG with a JFIF density or an EXIF block; and raw bytes.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace testing_support {

using DocumentBytes = std::vector<uint8_t>;

inline bool writeBytes(const std::string &path, const DocumentBytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline DocumentBytes readBytes(const std::string &path) {
    DocumentBytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = getc(f)) != EOF) b.push_back(uint8_t(c));
    fclose(f);
    return b;
}

// A small RGB picture with distinct flat areas: four quadrants of a
// width x height image (JPEG keeps flat areas nearly exact).
inline DocumentBytes quadrants(uint32_t width, uint32_t height) {
    static const uint8_t colours[4][3] = {{200, 30, 40}, {20, 180, 60}, {30, 40, 210}, {250, 250, 250}};
    DocumentBytes rgb;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
            rgb.insert(rgb.end(), c, c + 3);
        }
    return rgb;
}

// ---- PNG with or without pHYs ----

struct Phys {
    uint32_t x, y;
    int unit;  // PNG_RESOLUTION_METER or PNG_RESOLUTION_UNKNOWN
};

inline bool pngBody(FILE *f, png_structp png, png_infop info, uint32_t w, uint32_t h, const Phys *phys,
             png_bytep *rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (phys) png_set_pHYs(png, info, phys->x, phys->y, phys->unit);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

inline bool writePng(const std::string &path, const Phys *phys) {
    const uint32_t w = 8, h = 6;
    DocumentBytes rgb = quadrants(w, h);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < h; ++y) rows.push_back(rgb.data() + y * w * 3);
    bool ok = pngBody(f, png, info, w, h, phys, rows.data());
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0 && ok;
}

// ---- TIFF ----

struct TiffLayout {
    uint32_t width = 8, height = 6;
    uint16_t samples = 3;        // 1 grey, 3 RGB, 4 RGBA (unassociated alpha)
    uint16_t bits = 8;           // 1, 8 or 16
    uint16_t photometric = PHOTOMETRIC_RGB;
    bool resolutionTags = false;
    float xResolution = 0, yResolution = 0;
    int unit = -1;               // -1: no ResolutionUnit tag (inch by default)
    uint16_t compression = COMPRESSION_NONE;
    DocumentBytes data;                  // packed rows; empty: quadrants() in RGB
};

inline bool writeTiff(const std::string &path, TiffLayout layout) {
    if (layout.data.empty()) layout.data = quadrants(layout.width, layout.height);
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    if (layout.samples == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (layout.resolutionTags) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, layout.xResolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, layout.yResolution);
    }
    if (layout.unit >= 0) TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(layout.unit));
    const size_t rowDocumentBytes = (size_t(layout.width) * layout.samples * layout.bits + 7) / 8;
    bool ok = layout.data.size() == rowDocumentBytes * layout.height;
    for (uint32_t y = 0; ok && y < layout.height; ++y)
        ok = TIFFWriteScanline(tif, layout.data.data() + y * rowDocumentBytes, y, 0) == 1;
    TIFFClose(tif);
    return ok;
}

// ---- JPEG ----

struct JpegLayout {
    uint32_t width = 16, height = 16;
    J_COLOR_SPACE space = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    bool jfif = true;
    int densityUnit = 0;            // JFIF: 0 aspect ratio only, 1 dots per inch, 2 dots per cm
    uint16_t xDensity = 1, yDensity = 1;
    DocumentBytes exif;                     // an APP1 block, written when not empty
    bool progressive = false;
    DocumentBytes data;                     // packed rows; empty: quadrants() in RGB
};

inline bool writeJpeg(const std::string &path, JpegLayout layout) {
    const int components = layout.space == JCS_GRAYSCALE ? 1 : layout.space == JCS_CMYK ? 4 : 3;
    if (layout.data.empty()) layout.data = quadrants(layout.width, layout.height);
    if (layout.data.size() != size_t(layout.width) * layout.height * components) return false;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = layout.width;
    cinfo.image_height = layout.height;
    cinfo.input_components = components;
    cinfo.in_color_space = layout.space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    // No chroma subsampling: flat areas come back within a few levels.
    for (int c = 0; c < cinfo.num_components; ++c)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    cinfo.write_JFIF_header = layout.jfif ? TRUE : FALSE;
    cinfo.density_unit = UINT8(layout.densityUnit);
    cinfo.X_density = layout.xDensity;
    cinfo.Y_density = layout.yDensity;
    jpeg_start_compress(&cinfo, TRUE);
    if (!layout.exif.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, layout.exif.data(), unsigned(layout.exif.size()));
    const size_t rowDocumentBytes = size_t(layout.width) * components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = layout.data.data() + rowDocumentBytes * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return fclose(f) == 0;
}

// An EXIF block whose first directory holds XResolution, YResolution and
// ResolutionUnit, in the given byte order.
inline DocumentBytes exifBlock(bool bigEndian, uint32_t xNum, uint32_t yNum, uint32_t den, uint16_t unit) {
    DocumentBytes b = {'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            b.push_back(uint8_t(v >> shift));
        }
    };
    b.push_back(bigEndian ? 'M' : 'I');
    b.push_back(bigEndian ? 'M' : 'I');
    put(42, 2);
    put(8, 4);  // the first directory right after the header
    put(3, 2);  // three entries
    const uint32_t values = 8 + 2 + 3 * 12 + 4;
    put(TIFFTAG_XRESOLUTION, 2), put(TIFF_RATIONAL, 2), put(1, 4), put(values, 4);
    put(TIFFTAG_YRESOLUTION, 2), put(TIFF_RATIONAL, 2), put(1, 4), put(values + 8, 4);
    put(TIFFTAG_RESOLUTIONUNIT, 2), put(TIFF_SHORT, 2), put(1, 4), put(unit, 2), put(0, 2);
    put(0, 4);  // no next directory
    put(xNum, 4), put(den, 4), put(yNum, 4), put(den, 4);
    return b;
}

}  // namespace testing_support
