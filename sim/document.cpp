// Loading document images (binary PNM, PNG, JPEG, TIFF) into an 8-bit RGB
// raster with the resolution the file records, writing P6, and drawing the
// built-in test chart with its registration marks.
#include "sim/document.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>  // after <cstddef> and <cstdio>: it needs size_t and FILE
#include <jerror.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

namespace sim {

namespace {

constexpr uint64_t MAX_WIDTH = 20000;
constexpr uint64_t MAX_HEIGHT = 30000;
constexpr uint64_t MAX_RASTER_BYTES = uint64_t(1) << 30;  // width * height * 3

// Closes the file on every way out of the loader.
struct FileCloser {
    FILE *f = nullptr;
    ~FileCloser() {
        if (f) fclose(f);
    }
};

bool fail(std::string *error, const std::string &path, const std::string &problem) {
    if (error) *error = path + ": " + problem;
    return false;
}

// A resolution as the file records it, in dots per inch: 0 for what is not
// a resolution (zero, negative, not a number); huge values are kept huge
// (and refused where the document is placed) but finite.
double resolution(double dotsPerInch) {
    if (!(dotsPerInch > 0)) return 0;
    return std::min(dotsPerInch, 1e12);
}

constexpr double CENTIMETRES_PER_INCH = 2.54;
constexpr double METRES_PER_INCH = 0.0254;

bool dimensionsAcceptable(uint64_t width, uint64_t height, std::string *problem) {
    if (width == 0 || height == 0) {
        *problem = "zero image dimensions (" + std::to_string(width) + " x " +
                   std::to_string(height) + ")";
        return false;
    }
    if (width > MAX_WIDTH || height > MAX_HEIGHT || width * height * 3 > MAX_RASTER_BYTES) {
        *problem = "image dimensions too large (" + std::to_string(width) + " x " +
                   std::to_string(height) + ", at most " + std::to_string(MAX_WIDTH) + " x " +
                   std::to_string(MAX_HEIGHT) + ")";
        return false;
    }
    return true;
}

// ---- PNM ----

bool isPnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one decimal header field, skipping whitespace and '#' comments
// before it. The character ending the number is consumed (it must be
// whitespace; after the last field it is the single separator before the
// raster). Values above `limit` are reported as too large rather than wrapped.
enum class FieldResult { Ok, End, Bad, TooLarge };

FieldResult readPnmField(FILE *f, uint64_t limit, uint64_t *value) {
    int c = getc(f);
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = getc(f);
        } else if (isPnmSpace(c)) {
            c = getc(f);
        } else {
            break;
        }
    }
    if (c == EOF) return FieldResult::End;
    if (c < '0' || c > '9') return FieldResult::Bad;
    uint64_t v = 0;
    bool tooLarge = false;
    while (c >= '0' && c <= '9') {
        v = v * 10 + uint64_t(c - '0');
        if (v > limit) {
            tooLarge = true;
            v = limit + 1;  // keeps the arithmetic bounded while the digits run on
        }
        c = getc(f);
    }
    if (c == EOF) return FieldResult::End;
    if (!isPnmSpace(c)) return FieldResult::Bad;
    *value = v;
    return tooLarge ? FieldResult::TooLarge : FieldResult::Ok;
}

// Bytes left in a regular file from the current position; -1 when unknown.
int64_t bytesRemaining(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    long pos = ftell(f);
    if (pos < 0) return -1;
    return int64_t(st.st_size) - int64_t(pos);
}

bool loadPnm(FILE *f, char kind, const std::string &path, DocumentImage *out,
             std::string *error) {
    const char *names[] = {"width", "height", "maxval"};
    uint64_t fields[3] = {0, 0, 1};
    const int fieldCount = kind == '4' ? 2 : 3;
    for (int i = 0; i < fieldCount; ++i) {
        // Dimensions are capped later; the limit here only keeps huge values from wrapping.
        uint64_t limit = i < 2 ? 0xFFFFFFFFull : 65535;
        switch (readPnmField(f, limit, &fields[i])) {
        case FieldResult::Ok:
            break;
        case FieldResult::End:
            return fail(error, path, std::string("truncated header (no ") + names[i] + ")");
        case FieldResult::Bad:
            return fail(error, path, std::string("malformed header (bad ") + names[i] + ")");
        case FieldResult::TooLarge:
            if (i == 2) return fail(error, path, "maxval above 65535");
            return fail(error, path, "image dimensions too large");
        }
    }
    uint64_t width = fields[0], height = fields[1], maxval = fields[2];
    std::string problem;
    if (!dimensionsAcceptable(width, height, &problem)) return fail(error, path, problem);
    if (maxval == 0) return fail(error, path, "maxval 0");

    uint64_t rowBytes;
    uint32_t samplesPerPixel = kind == '6' ? 3 : 1;
    uint32_t sampleBytes = maxval > 255 ? 2 : 1;
    if (kind == '4')
        rowBytes = (width + 7) / 8;
    else
        rowBytes = width * samplesPerPixel * sampleBytes;
    uint64_t needed = rowBytes * height;
    int64_t remaining = bytesRemaining(f);
    if (remaining >= 0 && uint64_t(remaining) < needed)
        return fail(error, path,
                    "truncated image data (" + std::to_string(remaining) + " of " +
                        std::to_string(needed) + " bytes)");

    DocumentImage img;
    img.width = uint32_t(width);
    img.height = uint32_t(height);
    img.rgb.resize(width * height * 3);
    std::vector<uint8_t> row(rowBytes);
    // Scaling table for 8-bit samples; 16-bit samples are scaled directly.
    uint8_t scale8[256];
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t c = std::min<uint32_t>(v, uint32_t(maxval));
        scale8[v] = uint8_t((c * 255 + maxval / 2) / maxval);
    }
    for (uint64_t y = 0; y < height; ++y) {
        size_t got = fread(row.data(), 1, rowBytes, f);
        if (got != rowBytes) {
            uint64_t have = y * rowBytes + got;
            return fail(error, path,
                        "truncated image data (" + std::to_string(have) + " of " +
                            std::to_string(needed) + " bytes)");
        }
        uint8_t *dst = img.rgb.data() + y * width * 3;
        if (kind == '4') {
            for (uint64_t x = 0; x < width; ++x) {
                uint8_t v = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;  // 1 is black
                dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
            }
            continue;
        }
        for (uint64_t s = 0; s < width * samplesPerPixel; ++s) {
            uint8_t v;
            if (sampleBytes == 1) {
                v = scale8[row[s]];
            } else {
                uint32_t raw = (uint32_t(row[2 * s]) << 8) | row[2 * s + 1];
                raw = std::min<uint32_t>(raw, uint32_t(maxval));
                v = uint8_t((uint64_t(raw) * 255 + maxval / 2) / maxval);
            }
            if (kind == '6')
                dst[s] = v;
            else
                dst[3 * s] = dst[3 * s + 1] = dst[3 * s + 2] = v;
        }
    }
    *out = std::move(img);
    return true;
}

// ---- PNG ----

struct PngErrorState {
    char message[200];
};

void pngError(png_structp png, png_const_charp msg) {
    auto *state = static_cast<PngErrorState *>(png_get_error_ptr(png));
    snprintf(state->message, sizeof state->message, "%s", msg ? msg : "unknown error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Reads through stdio like png_init_io would, but tells a file that ends
// early ("truncated") from one that cannot be read.
void pngRead(png_structp png, png_bytep data, size_t length) {
    FILE *f = static_cast<FILE *>(png_get_io_ptr(png));
    if (fread(data, 1, length, f) == length) return;
    png_error(png, feof(f) ? "truncated PNG data" : "read error");
}

// The part that libpng may leave through longjmp: it owns no object with a
// destructor, so nothing is skipped. Reads RGBA (alpha added where the file
// has none) into *rgba, sized by the caller's request through *width/*height.
enum class PngStep { Ok, Failed, BadSize };

PngStep decodePng(png_structp png, png_infop info, std::vector<uint8_t> *rgba, uint32_t *width,
                  uint32_t *height, double *dpiX, double *dpiY) {
    if (setjmp(png_jmpbuf(png))) return PngStep::Failed;
    png_set_user_limits(png, MAX_WIDTH, MAX_HEIGHT);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    *width = w;
    *height = h;
    png_uint_32 perUnitX = 0, perUnitY = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    // pHYs in pixels per metre; with an unknown unit it is an aspect ratio only.
    if (png_get_pHYs(png, info, &perUnitX, &perUnitY, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        *dpiX = resolution(perUnitX * METRES_PER_INCH);
        *dpiY = resolution(perUnitY * METRES_PER_INCH);
    }
    if (w == 0 || h == 0 || w > MAX_WIDTH || h > MAX_HEIGHT ||
        uint64_t(w) * h * 3 > MAX_RASTER_BYTES)
        return PngStep::BadSize;
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
#ifdef PNG_READ_SCALE_16_TO_8_SUPPORTED
    png_set_scale_16(png);
#else
    png_set_strip_16(png);
#endif
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // opaque alpha where the file has none
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row layout");
    rgba->resize(size_t(w) * h * 4);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y)
            png_read_row(png, rgba->data() + size_t(y) * w * 4, nullptr);
    png_read_end(png, nullptr);
    return PngStep::Ok;
}

bool loadPng(FILE *f, const std::string &path, DocumentImage *out, std::string *error) {
    PngErrorState state{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (!png) return fail(error, path, "out of memory for the PNG decoder");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail(error, path, "out of memory for the PNG decoder");
    }
    png_set_read_fn(png, f, pngRead);
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    double dpiX = 0, dpiY = 0;
    PngStep step = decodePng(png, info, &rgba, &width, &height, &dpiX, &dpiY);
    png_destroy_read_struct(&png, &info, nullptr);
    if (step == PngStep::BadSize) {
        std::string problem;
        dimensionsAcceptable(width, height, &problem);
        return fail(error, path, problem);
    }
    if (step == PngStep::Failed) return fail(error, path, std::string("bad PNG: ") + state.message);

    // Transparent pixels are composited over white (the lid behind the sheet).
    DocumentImage img;
    img.width = width;
    img.height = height;
    size_t pixels = size_t(width) * height;
    img.rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t a = rgba[4 * i + 3];
        for (int c = 0; c < 3; ++c)
            img.rgb[3 * i + c] = uint8_t((rgba[4 * i + c] * a + 255 * (255 - a) + 127) / 255);
    }
    img.dpiX = dpiX;
    img.dpiY = dpiY;
    *out = std::move(img);
    return true;
}

// ---- JPEG ----

// libjpeg's error manager, extended: an error (or a warning, which means
// corrupt or truncated data) leaves the decoder through longjmp instead of
// ending the process, with the message kept.
struct JpegErrorState {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is a pointer to this
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 40];
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
    auto *state = reinterpret_cast<JpegErrorState *>(cinfo->err);
    char text[JMSG_LENGTH_MAX] = {};
    cinfo->err->format_message(cinfo, text);
    if (cinfo->err->msg_code == JWRN_JPEG_EOF)
        snprintf(state->message, sizeof state->message, "truncated JPEG data");
    else
        snprintf(state->message, sizeof state->message, "%s", text);
    longjmp(state->jump, 1);
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) jpegErrorExit(cinfo);  // a warning: corrupt or truncated data
}

// A progressive file can hold any number of scans, each a pass over the
// whole image: a few thousand scans of a large image would keep the decoder
// busy for hours.
constexpr int MAX_JPEG_SCANS = 1000;

void jpegProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_JPEG_SCANS) {
        auto *state = reinterpret_cast<JpegErrorState *>(cinfo->err);
        snprintf(state->message, sizeof state->message, "more than %d scans", MAX_JPEG_SCANS);
        longjmp(state->jump, 1);
    }
}

// The decoder's own memory beyond the raster (a progressive image's
// coefficients) stays below this; more is an error, not an exhausted machine.
constexpr long MAX_JPEG_DECODER_MEMORY = 1L << 30;

uint32_t readExifValue(const uint8_t *p, bool bigEndian, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[bigEndian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// The resolution of an EXIF block (APP1: "Exif\0\0" and a TIFF structure):
// XResolution, YResolution and ResolutionUnit of its first directory. Every
// offset is checked against the block; anything out of place gives nothing.
void exifResolution(const uint8_t *data, size_t size, double *dpiX, double *dpiY) {
    if (size < 14 || memcmp(data, "Exif\0\0", 6) != 0) return;
    const uint8_t *tiff = data + 6;
    const size_t length = size - 6;
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        big = true;
    else
        return;
    if (readExifValue(tiff + 2, big, 2) != 42) return;
    const uint64_t directory = readExifValue(tiff + 4, big, 4);
    if (directory + 2 > length) return;
    const uint32_t entries = readExifValue(tiff + directory, big, 2);
    double perUnit[2] = {0, 0};
    uint32_t unit = RESUNIT_INCH;  // the default when the tag is absent
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + uint64_t(i) * 12;
        if (entry + 12 > length) return;
        const uint8_t *e = tiff + entry;
        const uint32_t tag = readExifValue(e, big, 2), type = readExifValue(e + 2, big, 2);
        const uint32_t count = readExifValue(e + 4, big, 4);
        if ((tag == TIFFTAG_XRESOLUTION || tag == TIFFTAG_YRESOLUTION) && type == TIFF_RATIONAL &&
            count == 1) {
            const uint64_t at = readExifValue(e + 8, big, 4);
            if (at + 8 > length) return;
            const uint32_t numerator = readExifValue(tiff + at, big, 4);
            const uint32_t denominator = readExifValue(tiff + at + 4, big, 4);
            if (denominator != 0) perUnit[tag == TIFFTAG_YRESOLUTION] = double(numerator) / denominator;
        } else if (tag == TIFFTAG_RESOLUTIONUNIT && type == TIFF_SHORT && count == 1) {
            unit = readExifValue(e + 8, big, 2);
        }
    }
    double inches = unit == RESUNIT_INCH ? 1 : unit == RESUNIT_CENTIMETER ? CENTIMETRES_PER_INCH : 0;
    *dpiX = resolution(perUnit[0] * inches);
    *dpiY = resolution(perUnit[1] * inches);
}

// The part that libjpeg may leave through longjmp: it owns no object with a
// destructor. The image comes out in *pixels as RGB, or as CMYK (four bytes
// a pixel) when the file is CMYK or YCCK (*cmyk set; *adobe when the file
// has an Adobe marker, whose CMYK is stored inverted: 255 is no ink).
enum class JpegStep { Ok, Failed, BadSize };

JpegStep decodeJpeg(jpeg_decompress_struct *cinfo, JpegErrorState *state, FILE *f,
                    std::vector<uint8_t> *pixels, uint32_t *width, uint32_t *height, bool *cmyk,
                    bool *adobe, double *dpiX, double *dpiY) {
    if (setjmp(state->jump)) return JpegStep::Failed;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = MAX_JPEG_DECODER_MEMORY;
    jpeg_stdio_src(cinfo, f);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    *width = cinfo->image_width;
    *height = cinfo->image_height;
    if (cinfo->saw_JFIF_marker && (cinfo->density_unit == 1 || cinfo->density_unit == 2)) {
        double inches = cinfo->density_unit == 2 ? CENTIMETRES_PER_INCH : 1;
        *dpiX = resolution(cinfo->X_density * inches);
        *dpiY = resolution(cinfo->Y_density * inches);
    } else {
        for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next)
            if (m->marker == JPEG_APP0 + 1) exifResolution(m->data, m->data_length, dpiX, dpiY);
    }
    if (*width == 0 || *height == 0 || *width > MAX_WIDTH || *height > MAX_HEIGHT ||
        uint64_t(*width) * *height * 3 > MAX_RASTER_BYTES)
        return JpegStep::BadSize;
    *cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    *adobe = cinfo->saw_Adobe_marker;
    cinfo->out_color_space = *cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(cinfo);
    const size_t rowBytes = size_t(*width) * cinfo->output_components;
    if (cinfo->output_components != (*cmyk ? 4 : 3)) ERREXIT(cinfo, JERR_CONVERSION_NOTIMPL);
    pixels->resize(rowBytes * *height);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = pixels->data() + rowBytes * cinfo->output_scanline;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_decompress(cinfo);
    return JpegStep::Ok;
}

bool loadJpeg(FILE *f, const std::string &path, DocumentImage *out, std::string *error) {
    JpegErrorState state{};
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&state.manager);
    state.manager.error_exit = jpegErrorExit;
    state.manager.emit_message = jpegEmitMessage;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpegProgress;
    cinfo.progress = &progress;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    bool cmyk = false, adobe = false;
    double dpiX = 0, dpiY = 0;
    JpegStep step = decodeJpeg(&cinfo, &state, f, &pixels, &width, &height, &cmyk, &adobe, &dpiX, &dpiY);
    jpeg_destroy_decompress(&cinfo);
    if (step == JpegStep::BadSize) {
        std::string problem;
        dimensionsAcceptable(width, height, &problem);
        return fail(error, path, problem);
    }
    if (step == JpegStep::Failed) {
        if (strcmp(state.message, "truncated JPEG data") == 0) return fail(error, path, state.message);
        return fail(error, path, std::string("bad JPEG: ") + state.message);
    }

    DocumentImage img;
    img.width = width;
    img.height = height;
    img.dpiX = dpiX;
    img.dpiY = dpiY;
    if (!cmyk) {
        img.rgb = std::move(pixels);
    } else {
        // Ink to light: each colour is what its ink and the black leave.
        // Files with an Adobe marker store the values inverted (255: no ink).
        const size_t count = size_t(width) * height;
        img.rgb.resize(count * 3);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t *p = pixels.data() + 4 * i;
            uint32_t k = adobe ? p[3] : 255u - p[3];
            for (int c = 0; c < 3; ++c) {
                uint32_t v = adobe ? p[c] : 255u - p[c];
                img.rgb[3 * i + c] = uint8_t((v * k + 127) / 255);
            }
        }
    }
    *out = std::move(img);
    return true;
}

// ---- TIFF ----

// libtiff reads through these, from the loader's open file; it never
// writes, maps or closes it.
tmsize_t tiffRead(thandle_t handle, void *data, tmsize_t size) {
    return tmsize_t(fread(data, 1, size_t(size), static_cast<FILE *>(handle)));
}

tmsize_t tiffWrite(thandle_t, void *, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    FILE *f = static_cast<FILE *>(handle);
    if (offset > toff_t(INT64_MAX) || fseeko(f, off_t(offset), whence) != 0) return toff_t(-1);
    return toff_t(ftello(f));
}

int tiffClose(thandle_t) { return 0; }

toff_t tiffSize(thandle_t handle) {
    struct stat st;
    if (fstat(fileno(static_cast<FILE *>(handle)), &st) != 0) return 0;
    return toff_t(st.st_size);
}

int tiffMap(thandle_t, void **, toff_t *) { return 0; }
void tiffUnmap(thandle_t, void *, toff_t) {}

struct TiffMessages {
    char error[200];
};

// The first error is the one that says what went wrong; warnings say nothing
// the result does not.
int tiffError(TIFF *, void *context, const char *module, const char *format, va_list args) {
    auto *messages = static_cast<TiffMessages *>(context);
    if (messages->error[0] == '\0') vsnprintf(messages->error, sizeof messages->error, format, args);
    return 1;  // handled: nothing on standard error
}

int tiffWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Every strip or tile buffer libtiff allocates stays below this.
constexpr tmsize_t MAX_TIFF_ALLOCATION = tmsize_t(1) << 30;

bool loadTiff(FILE *f, const std::string &path, DocumentImage *out, std::string *error) {
    if (fseek(f, 0, SEEK_SET) != 0) return fail(error, path, std::string("cannot read: ") + strerror(errno));
    TiffMessages messages{};
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options) return fail(error, path, "out of memory for the TIFF decoder");
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, MAX_TIFF_ALLOCATION);
    // "m": no memory mapping; the file is read through the procedures above.
    TIFF *tif = TIFFClientOpenExt(path.c_str(), "rm", f, tiffRead, tiffWrite, tiffSeek, tiffClose,
                                  tiffSize, tiffMap, tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    auto problem = [&](const char *what) {
        return std::string(what) + (messages.error[0] ? std::string(": ") + messages.error : "");
    };
    if (!tif) return fail(error, path, problem("bad TIFF"));
    struct TiffCloser {
        TIFF *tif;
        ~TiffCloser() { TIFFClose(tif); }
    } closer{tif};

    uint32_t width = 0, height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::string sizeProblem;
    if (!dimensionsAcceptable(width, height, &sizeProblem)) return fail(error, path, sizeProblem);
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif, why)) return fail(error, path, std::string("unsupported TIFF: ") + why);

    float perUnitX = 0, perUnitY = 0;
    uint16_t unit = RESUNIT_INCH;
    double dpiX = 0, dpiY = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &perUnitX) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &perUnitY) == 1 &&
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit) == 1) {
        double inches = unit == RESUNIT_INCH ? 1 : unit == RESUNIT_CENTIMETER ? CENTIMETRES_PER_INCH : 0;
        dpiX = resolution(perUnitX * inches);
        dpiY = resolution(perUnitY * inches);
    }

    // Left uninitialised: libtiff fills every pixel of an image it reads, and
    // a file that claims a large image but ends early fails before most of
    // this memory is ever touched.
    const size_t pixels = size_t(width) * height;
    std::unique_ptr<uint32_t[]> abgr = std::make_unique_for_overwrite<uint32_t[]>(pixels);
    if (!TIFFReadRGBAImageOriented(tif, width, height, abgr.get(), ORIENTATION_TOPLEFT, 1))
        return fail(error, path, problem("bad TIFF image data"));

    // libtiff gives alpha associated (colour already multiplied by it):
    // over white, a pixel is its colour plus the white its alpha lets through.
    DocumentImage img;
    img.width = width;
    img.height = height;
    img.dpiX = dpiX;
    img.dpiY = dpiY;
    img.rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t p = abgr[i], white = 255 - TIFFGetA(p);
        img.rgb[3 * i] = uint8_t(std::min<uint32_t>(255, TIFFGetR(p) + white));
        img.rgb[3 * i + 1] = uint8_t(std::min<uint32_t>(255, TIFFGetG(p) + white));
        img.rgb[3 * i + 2] = uint8_t(std::min<uint32_t>(255, TIFFGetB(p) + white));
    }
    *out = std::move(img);
    return true;
}

// ---- test chart ----

// Pixel at a position given in 1/`den` inch.
uint32_t at(uint32_t dpi, uint32_t num, uint32_t den) {
    return uint32_t(uint64_t(num) * dpi / den);
}

void fillRect(DocumentImage &img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r,
              uint8_t g, uint8_t b) {
    x1 = std::min(x1, img.width);
    y1 = std::min(y1, img.height);
    for (uint32_t y = y0; y < y1; ++y) {
        uint8_t *p = img.rgb.data() + (size_t(y) * img.width + x0) * 3;
        for (uint32_t x = x0; x < x1; ++x, p += 3) {
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
}

void frameRect(DocumentImage &img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
               uint32_t t) {
    fillRect(img, x0 - t, y0 - t, x1 + t, y0, 0, 0, 0);
    fillRect(img, x0 - t, y1, x1 + t, y1 + t, 0, 0, 0);
    fillRect(img, x0 - t, y0, x0, y1, 0, 0, 0);
    fillRect(img, x1, y0, x1 + t, y1, 0, 0, 0);
}

uint32_t clampChartDpi(uint32_t dpi) { return std::clamp<uint32_t>(dpi, 50, 1200); }

// Registration marks, in 1/4 inch: near the four corners and at the centre.
constexpr uint32_t MARK_QUARTERS[5][2] = {{2, 2}, {32, 2}, {2, 42}, {32, 42}, {17, 22}};

uint32_t markArm(uint32_t dpi) { return dpi / 8; }                      // 1/8 inch
uint32_t markThickness(uint32_t dpi) { return std::max<uint32_t>(1, dpi / 100); }

// Groups of fine lines: widths of 1, 2, 4 and 8 units of 1/600 inch, each
// line followed by a gap as wide. A pixel takes the share of black it
// covers, so lines finer than the chart's pixels turn grey instead of
// vanishing or aliasing; at 600 dpi and above every pixel is black or white.
uint8_t lineShade(uint32_t pixel, uint32_t dpi, uint32_t width) {
    // Lengths in 1/(600 * dpi) inch: a pixel is 600 long, a line width * dpi.
    const uint64_t line = uint64_t(width) * dpi, period = 2 * line;
    auto blackBefore = [&](uint64_t t) { return t / period * line + std::min(t % period, line); };
    uint64_t black = blackBefore(uint64_t(pixel + 1) * 600) - blackBefore(uint64_t(pixel) * 600);
    return uint8_t(255 - (255 * black + 300) / 600);
}

}  // namespace

bool loadDocument(const std::string &path, DocumentImage *out, std::string *error) {
    if (!out) return fail(error, path, "no destination image");
    FileCloser file;
    file.f = fopen(path.c_str(), "rb");
    if (!file.f) return fail(error, path, std::string("cannot open: ") + strerror(errno));
    uint8_t magic[8] = {};
    size_t got = fread(magic, 1, sizeof magic, file.f);
    if (got < sizeof magic && ferror(file.f))
        return fail(error, path, std::string("cannot read: ") + strerror(errno));
    if (got == 0) return fail(error, path, "empty file, not an image");

    if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return loadPng(file.f, path, out, error);
    if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
        if (fseek(file.f, 0, SEEK_SET) != 0)
            return fail(error, path, std::string("cannot read: ") + strerror(errno));
        return loadJpeg(file.f, path, out, error);
    }
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) &&
                      magic[3] == 0) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43))))
        return loadTiff(file.f, path, out, error);
    if (got >= 2 && magic[0] == 'P') {
        char kind = char(magic[1]);
        if (kind == '1' || kind == '2' || kind == '3')
            return fail(error, path,
                        std::string("unsupported image kind: ASCII PNM (P") + kind +
                            "); only binary P4, P5 and P6 are read");
        if (kind == '7')
            return fail(error, path, "unsupported image kind: PAM (P7); only P4, P5 and P6");
        if (kind == '4' || kind == '5' || kind == '6') {
            // The magic must be followed by whitespace before the first field.
            if (got > 2 && !isPnmSpace(magic[2]))
                return fail(error, path, "not an image (bad PNM magic)");
            if (fseek(file.f, 2, SEEK_SET) != 0)
                return fail(error, path, std::string("cannot read: ") + strerror(errno));
            return loadPnm(file.f, kind, path, out, error);
        }
    }
    return fail(error, path, std::string("not an image in a format read here: ") + DOCUMENT_FORMATS);
}

bool documentPlacementDpi(const DocumentImage &document, uint32_t requested, uint32_t *dpi,
                          std::string *error) {
    if (!dpi) {
        if (error) *error = "no destination for the resolution";
        return false;
    }
    if (requested != 0) {
        *dpi = requested;
        return true;
    }
    if (document.dpiX == 0 && document.dpiY == 0) {
        *dpi = DOCUMENT_DPI_WHEN_UNRECORDED;
        return true;
    }
    auto whole = [](double v) { return std::llround(std::min(v, 1e12)); };
    const long long across = whole(document.dpiX), down = whole(document.dpiY);
    if (across != down) {
        if (error)
            *error = "the file records different resolutions across and down (" + std::to_string(across) +
                     " x " + std::to_string(down) + " dpi); give the resolution to place it at";
        return false;
    }
    if (across < MIN_DOCUMENT_DPI || across > MAX_DOCUMENT_DPI) {
        if (error)
            *error = "the file records a resolution of " + std::to_string(across) + " dpi, outside " +
                     std::to_string(MIN_DOCUMENT_DPI) + ".." + std::to_string(MAX_DOCUMENT_DPI) +
                     "; give the resolution to place it at";
        return false;
    }
    *dpi = uint32_t(across);
    return true;
}

bool writePnm(const std::string &path, const DocumentImage &img, std::string *error) {
    if (img.width == 0 || img.height == 0 ||
        img.rgb.size() != size_t(img.width) * img.height * 3)
        return fail(error, path, "image raster does not match its dimensions");
    FileCloser file;
    file.f = fopen(path.c_str(), "wb");
    if (!file.f) return fail(error, path, std::string("cannot create: ") + strerror(errno));
    bool ok = fprintf(file.f, "P6\n%u %u\n255\n", img.width, img.height) > 0 &&
              fwrite(img.rgb.data(), 1, img.rgb.size(), file.f) == img.rgb.size();
    int closed = fclose(file.f);
    file.f = nullptr;
    if (!ok || closed != 0) return fail(error, path, std::string("cannot write: ") + strerror(errno));
    return true;
}

std::vector<ChartMark> testChartMarks(uint32_t dpi) {
    dpi = clampChartDpi(dpi);
    std::vector<ChartMark> marks;
    for (const auto &q : MARK_QUARTERS) marks.push_back({at(dpi, q[0], 4), at(dpi, q[1], 4)});
    return marks;
}

DocumentImage makeTestChart(uint32_t dpi) {
    dpi = clampChartDpi(dpi);
    DocumentImage img;
    img.width = at(dpi, 17, 2);  // 8.5 inch
    img.height = dpi * 11;
    img.rgb.assign(size_t(img.width) * img.height * 3, 255);
    const uint32_t rule = std::max<uint32_t>(1, dpi / 100);

    // Grey steps: eleven half-inch steps from black to white, 1 to 6.5 inch
    // across, 1 to 1.75 inch down, framed so the white end shows.
    for (uint32_t i = 0; i < 11; ++i) {
        uint8_t v = uint8_t((i * 255 + 5) / 10);
        fillRect(img, at(dpi, 2 + i, 2), at(dpi, 4, 4), at(dpi, 3 + i, 2), at(dpi, 7, 4), v, v, v);
    }
    frameRect(img, at(dpi, 2, 2), at(dpi, 4, 4), at(dpi, 13, 2), at(dpi, 7, 4), rule);

    // Colour patches: half-inch squares every 3/4 inch, 2 to 2.5 inch down.
    static const uint8_t patches[7][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255}, {0, 255, 255},
                                          {255, 0, 255}, {255, 255, 0}, {0, 0, 0}};
    for (uint32_t i = 0; i < 7; ++i)
        fillRect(img, at(dpi, 4 + 3 * i, 4), at(dpi, 8, 4), at(dpi, 6 + 3 * i, 4), at(dpi, 10, 4),
                 patches[i][0], patches[i][1], patches[i][2]);

    // Fine lines: four one-inch groups (line widths 1, 2, 4, 8 / 600 inch),
    // vertical lines from 3.25 to 4.5 inch down, horizontal ones from 6.5 to
    // 7.5 inch down; groups start at 1, 2.5, 4 and 5.5 inch across.
    static const uint32_t widths[4] = {1, 2, 4, 8};
    for (uint32_t g = 0; g < 4; ++g) {
        uint32_t gx0 = at(dpi, 2 + 3 * g, 2), gx1 = at(dpi, 4 + 3 * g, 2);
        for (uint32_t x = gx0; x < gx1; ++x) {
            uint8_t v = lineShade(x - gx0, dpi, widths[g]);
            fillRect(img, x, at(dpi, 13, 4), x + 1, at(dpi, 18, 4), v, v, v);
        }
        uint32_t gy0 = at(dpi, 13, 2), gy1 = at(dpi, 15, 2);
        for (uint32_t y = gy0; y < gy1; ++y) {
            uint8_t v = lineShade(y - gy0, dpi, widths[g]);
            fillRect(img, gx0, y, gx1, y + 1, v, v, v);
        }
    }

    // Registration marks: black crosses, arms 1/8 inch, centred on the mark pixel.
    const uint32_t arm = markArm(dpi), t = markThickness(dpi);
    for (const ChartMark &m : testChartMarks(dpi)) {
        fillRect(img, m.x - arm, m.y - t / 2, m.x + arm + 1, m.y - t / 2 + t, 0, 0, 0);
        fillRect(img, m.x - t / 2, m.y - arm, m.x - t / 2 + t, m.y + arm + 1, 0, 0, 0);
    }
    return img;
}

}  // namespace sim
