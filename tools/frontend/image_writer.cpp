// The streaming writers. Each format's library is fed a line as it arrives:
// libpng and libjpeg write rows to the sink through their own output hooks;
// libtiff needs to seek back to its header, so a TIFF is written to an
// unnamed temporary file and copied to the sink when it is complete. A PDF
// page is built from bands of BAND_LINES lines, each compressed as it
// completes (JPEG; CCITT group 4 for bilevel pages) and kept until the page
// ends, when the bands are handed to cairo as the images' data: only the
// compressed page is held (cairo would keep every image of a page until the
// page ends anyway; raw bands would add up to the whole page), and a page
// that is dropped unfinished leaves the pages before it a complete document.
// libpng and libjpeg report
// errors by longjmp: every function that calls them sets its own jump point
// and holds no object with a destructor across the calls.
#include "tools/frontend/image_writer.h"

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo.h>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <new>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace frontend {
namespace {

// Lines per PDF band: each band is compressed as soon as it fills, so at most this many
// uncompressed lines are held at a time.
constexpr uint32_t BAND_LINES = 64;
// The size of the buffer libjpeg fills before jpegEmpty passes it to the sink; the buffer is
// reused for the whole image.
constexpr size_t JPEG_BUFFER_BYTES = 64 * 1024;
constexpr int JPEG_QUALITY = 90;
// The largest width or height jpegBegin accepts; a larger shape is refused before libjpeg is
// started.
constexpr uint32_t JPEG_MAX_SIDE = 65500;

// manager must stay the first member: jpegErrorExit casts libjpeg's err pointer back to the whole
// struct to reach the jump point and the message buffer.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

}  // namespace

// The state of one output stream across its pages. Only the members of the chosen format are used,
// and each format's destroy function checks its own pointers, so imageWriterAbort can call all of
// them whatever the format.
struct ImageWriter {
    ImageFormat format;
    ByteSink sink;
    ImageShape shape;
    bool inPage = false;
    // Sticky: once the sink refuses a write, put drops every later write, and each step reports
    // the failure when it next checks this flag.
    bool sinkFailed = false;
    // The lines accepted in the current page, compared with shape.height to refuse an extra line
    // and to detect an incomplete page.
    uint32_t lines = 0;
    uint32_t pages = 0;
    // Sized in imageWriterBeginPage to the larger of bytesPerLine and width, so it holds either a
    // packed line or one byte per pixel.
    std::vector<uint8_t> row;  // a line converted for the format

    png_structp png = nullptr;
    png_infop pngInfo = nullptr;

    FILE *tiffFile = nullptr;
    TIFF *tiff = nullptr;

    // Valid only between jpeg_create_compress and jpegDestroy, which jpegStarted tracks.
    jpeg_compress_struct jpeg;
    JpegError jpegError;
    jpeg_destination_mgr jpegDestination;
    std::vector<uint8_t> jpegBuffer;
    bool jpegStarted = false;

    cairo_surface_t *pdf = nullptr;
    cairo_t *cairo = nullptr;
    std::vector<uint8_t> band;  // the band's lines: 8-bit grey or RGB
    // The first image line of the band being filled; it becomes the band's vertical offset when
    // the band is painted.
    uint32_t bandStart = 0;
    uint32_t bandLines = 0;
    // start and lines place a finished band on the page; data is freed by pdfFreeBands or passed
    // to cairo by pdfPaintBand.
    struct PdfBand {
        unsigned char *data;    // compressed (malloc'd)
        unsigned long length;
        uint32_t start, lines;
    };
    std::vector<PdfBand> pageBands;  // the finished bands of the page
};

namespace {

// After one failure the sink is never called again; a zero-length write never reaches it.
bool put(ImageWriter *w, const void *data, size_t length) {
    if (w->sinkFailed) return false;
    if (length > 0 && !w->sink(static_cast<const uint8_t *>(data), length)) w->sinkFailed = true;
    return !w->sinkFailed;
}

// Always false, so callers can write put(...) || sinkError(...) and return the result.
bool sinkError(ImageWriter *w, std::string *error) {
    *error = "the image could not be written";
    return false;
}

// An encoder's failure, reported after its longjmp. Out of line: a function
// that sets a jump point builds no string itself, so nothing of one can be
// live across the jump.
[[gnu::noinline]] bool encoderFailed(const char *what, const char *message, std::string *error) {
    *error = std::string(what) + message;
    return false;
}

// Bilevel lines: a set bit is black. Formats where 0 is black get the
// complement; JPEG, which has no bilevel kind, gets 0 and 255 grey.
void invertBits(const uint8_t *line, uint8_t *out, uint32_t bytes) {
    // Used for PNG, whose 1-bit grey has 0 as black: a byte 0xF0 (four black pixels, then four
    // white) becomes 0x0F.
    for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~line[i]);
}

void expandBits(const uint8_t *line, uint8_t *out, uint32_t width) {
    // Bit 7 of a byte is the leftmost pixel, so pixel 9 reads byte 1 with mask 0x80 >> 1; a set
    // bit becomes 0 (black) and a clear bit 255.
    for (uint32_t x = 0; x < width; ++x) out[x] = (line[x / 8] & (0x80 >> (x % 8))) ? 0 : 255;
}

// Pixels per metre for PNG from dots per inch, rounded.
png_uint_32 pixelsPerMetre(uint32_t dpi) {
    // With 25.4 mm to the inch, pixels per metre are dpi * 10000 / 254, and adding 127 rounds to
    // nearest: 300 dpi gives (3000000 + 127) / 254 = 11811.
    return static_cast<png_uint_32>((uint64_t{dpi} * 10000 + 127) / 254);
}

// ---- PNM ----

bool pnmBegin(ImageWriter *w, std::string *error) {
    const ImageShape &s = w->shape;
    // P4 takes the delivered bits unchanged, since in a PBM a set bit is black; the resolution
    // goes in a comment line, which PNM readers skip.
    const char *magic = s.bitsPerSample == 1 ? "P4" : s.channels == 3 ? "P6" : "P5";
    char header[128];
    // A bitmap has no maxval line; for grey and RGB, 255 states 8-bit samples.
    int length = std::snprintf(header, sizeof header, "%s\n# resolution %ux%u dpi\n%u %u\n%s", magic, s.xDpi,
                               s.yDpi, s.width, s.height, s.bitsPerSample == 1 ? "" : "255\n");
    // Only the header is written here: imageWriterWriteLine sends each line to the sink unchanged.
    return put(w, header, static_cast<size_t>(length)) || sinkError(w, error);
}

// ---- PNG ----

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    // libpng's output hook: the writer comes back as the io pointer set by png_set_write_fn; a
    // sink failure is only recorded here and checked by the caller after libpng returns.
    auto *w = static_cast<ImageWriter *>(png_get_io_ptr(png));
    put(w, data, length);
}

// Nothing to flush, since every write has already reached the sink.
void pngFlush(png_structp) {}

// Clearing both pointers lets this run twice, so pngEnd and imageWriterAbort can both call it.
void pngDestroy(ImageWriter *w) {
    if (w->png) png_destroy_write_struct(&w->png, &w->pngInfo);
    w->png = nullptr;
    w->pngInfo = nullptr;
}

bool pngBegin(ImageWriter *w, std::string *error) {
    const ImageShape &s = w->shape;
    // With no error functions given, libpng's default error handling longjmps to png_jmpbuf, which
    // each function below sets before calling libpng.
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w->png) w->pngInfo = png_create_info_struct(w->png);
    if (!w->png || !w->pngInfo) {
        pngDestroy(w);
        *error = "out of memory";
        return false;
    }
    // A failure in any later libpng call of this function lands here; both structures are freed
    // and the page does not start.
    if (setjmp(png_jmpbuf(w->png))) {
        pngDestroy(w);
        *error = "the PNG encoder failed";
        return false;
    }
    png_set_write_fn(w->png, w, pngWrite, pngFlush);
    // bitsPerSample goes to png_set_IHDR as the bit depth, so bilevel lines become 1-bit grey
    // rows.
    int colourType = s.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(w->png, w->pngInfo, s.width, s.height, s.bitsPerSample, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(w->png, w->pngInfo, pixelsPerMetre(s.xDpi), pixelsPerMetre(s.yDpi), PNG_RESOLUTION_METER);
    // Writes the signature and header chunks through pngWrite, so a sink failure can already show
    // here.
    png_write_info(w->png, w->pngInfo);
    return !w->sinkFailed || sinkError(w, error);
}

bool pngLine(ImageWriter *w, const uint8_t *line, std::string *error) {
    // A fresh jump point, because the one set in pngBegin belongs to a frame that has returned; on
    // failure the structures stay for imageWriterAbort to free.
    if (setjmp(png_jmpbuf(w->png))) {
        *error = "the PNG encoder failed";
        return false;
    }
    const uint8_t *data = line;
    if (w->shape.bitsPerSample == 1) {
        invertBits(line, w->row.data(), w->shape.bytesPerLine);
        data = w->row.data();
    }
    png_write_row(w->png, const_cast<png_bytep>(data));
    return !w->sinkFailed || sinkError(w, error);
}

// On both the normal and the failing path libpng's state is freed here, after IEND is written.
bool pngEnd(ImageWriter *w, std::string *error) {
    if (setjmp(png_jmpbuf(w->png))) {
        pngDestroy(w);
        *error = "the PNG encoder failed";
        return false;
    }
    png_write_end(w->png, w->pngInfo);
    pngDestroy(w);
    return !w->sinkFailed || sinkError(w, error);
}

// ---- TIFF ----

void tiffSilence(const char *, const char *, va_list) {}

bool tiffBegin(ImageWriter *w, std::string *error) {
    const ImageShape &s = w->shape;
    // These handlers are global to libtiff and stay set after this page.
    TIFFSetWarningHandler(tiffSilence);
    TIFFSetErrorHandler(tiffSilence);
    w->tiffFile = tmpfile();
    // TIFFClose closes the descriptor it was given, so libtiff gets a duplicate and the FILE keeps
    // its own for the copy in tiffEnd.
    int fd = w->tiffFile ? dup(fileno(w->tiffFile)) : -1;
    if (fd >= 0) w->tiff = TIFFFdOpen(fd, "scan.tif", "w");
    // On failure tiffFile stays open for tiffDestroy to close.
    if (!w->tiff) {
        if (fd >= 0) close(fd);
        *error = "no temporary file for the TIFF encoder";
        return false;
    }
    TIFF *t = w->tiff;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bitsPerSample);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.channels);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (s.bitsPerSample == 1) {
        // The delivered bits already mean black when set.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    } else {
        // Grey and RGB get Deflate with horizontal differencing; group 4 is reserved for 1-bit
        // data.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    // Passing 0 lets libtiff choose the rows per strip from its default strip size.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(s.xDpi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(s.yDpi));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "do418z-scan");
    return true;
}

bool tiffLine(ImageWriter *w, const uint8_t *line, std::string *error) {
    std::memcpy(w->row.data(), line, w->shape.bytesPerLine);  // libtiff may encode in place
    // w->lines is the row index, raised by imageWriterWriteLine only after success, so rows arrive
    // strictly in order.
    if (TIFFWriteScanline(w->tiff, w->row.data(), w->lines, 0) != 1) {
        *error = "the TIFF encoder failed";
        return false;
    }
    return true;
}

bool tiffEnd(ImageWriter *w, std::string *error) {
    // TIFFClose writes what remains and closes the duplicate; the duplicate shared the file
    // offset, so the FILE is flushed and rewound to read the finished file from the start.
    bool ok = TIFFFlush(w->tiff) == 1;
    TIFFClose(w->tiff);
    w->tiff = nullptr;
    if (!ok || std::fflush(w->tiffFile) != 0 || std::fseek(w->tiffFile, 0, SEEK_SET) != 0) {
        *error = "the TIFF encoder failed";
        return false;
    }
    // Copied in 64 KiB chunks; if the sink fails, tiffFile stays open for tiffDestroy.
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, w->tiffFile)) > 0)
        if (!put(w, buffer, got)) return sinkError(w, error);
    if (std::ferror(w->tiffFile)) {
        *error = "the TIFF temporary file could not be read";
        return false;
    }
    std::fclose(w->tiffFile);
    w->tiffFile = nullptr;
    return true;
}

// Covers a page that began and never ended, and the failing paths of tiffEnd.
void tiffDestroy(ImageWriter *w) {
    if (w->tiff) TIFFClose(w->tiff);
    if (w->tiffFile) std::fclose(w->tiffFile);
    w->tiff = nullptr;
    w->tiffFile = nullptr;
}

// ---- JPEG ----

ImageWriter *jpegOwner(j_compress_ptr c) {
    // client_data is set to the writer in jpegBegin.
    return static_cast<ImageWriter *>(c->client_data);
}

// Called by libjpeg when compression starts and by jpegEmpty; it hands libjpeg the whole buffer
// again.
void jpegInitDestination(j_compress_ptr c) {
    ImageWriter *w = jpegOwner(c);
    c->dest->next_output_byte = w->jpegBuffer.data();
    c->dest->free_in_buffer = w->jpegBuffer.size();
}

// libjpeg calls this when the buffer is full, and the whole buffer is then due whatever
// free_in_buffer says; TRUE tells libjpeg the data was taken, even when the sink failed and only
// the flag records it.
boolean jpegEmpty(j_compress_ptr c) {
    ImageWriter *w = jpegOwner(c);
    put(w, w->jpegBuffer.data(), w->jpegBuffer.size());
    jpegInitDestination(c);
    return TRUE;
}

// Called by jpeg_finish_compress: only the filled part, the buffer size minus free_in_buffer, is
// still due.
void jpegTerm(j_compress_ptr c) {
    ImageWriter *w = jpegOwner(c);
    put(w, w->jpegBuffer.data(), w->jpegBuffer.size() - c->dest->free_in_buffer);
}

// Replaces libjpeg's default exit, which ends the process: the message is formatted into the
// buffer and control jumps to whichever frame last set the jump point.
void jpegErrorExit(j_common_ptr c) {
    auto *error = reinterpret_cast<JpegError *>(c->err);
    (*c->err->format_message)(c, error->message);
    longjmp(error->jump, 1);
}

void jpegDestroy(ImageWriter *w) {
    if (w->jpegStarted) jpeg_destroy_compress(&w->jpeg);
    w->jpegStarted = false;
}

bool jpegBegin(ImageWriter *w, std::string *error) {
    const ImageShape &s = w->shape;
    if (s.width > JPEG_MAX_SIDE || s.height > JPEG_MAX_SIDE) {
        *error = "JPEG holds at most 65500 pixels a side";
        return false;
    }
    w->jpegBuffer.resize(JPEG_BUFFER_BYTES);
    w->jpeg.err = jpeg_std_error(&w->jpegError.manager);
    w->jpegError.manager.error_exit = jpegErrorExit;
    // Set before jpeg_create_compress so a failure in it or any later call lands here; if creation
    // itself failed, jpegStarted is still false and jpegDestroy skips the destroy.
    if (setjmp(w->jpegError.jump)) {
        jpegDestroy(w);
        return encoderFailed("the JPEG encoder failed: ", w->jpegError.message, error);
    }
    jpeg_create_compress(&w->jpeg);
    w->jpegStarted = true;
    w->jpeg.client_data = w;
    w->jpegDestination.init_destination = jpegInitDestination;
    w->jpegDestination.empty_output_buffer = jpegEmpty;
    w->jpegDestination.term_destination = jpegTerm;
    w->jpeg.dest = &w->jpegDestination;
    w->jpeg.image_width = s.width;
    w->jpeg.image_height = s.height;
    w->jpeg.input_components = s.channels;
    w->jpeg.in_color_space = s.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&w->jpeg);
    jpeg_set_quality(&w->jpeg, JPEG_QUALITY, TRUE);
    // Unit 1 means dots per inch in JFIF; the density fields are 16 bits, so larger resolutions
    // are clamped to 65535.
    w->jpeg.density_unit = 1;  // dots per inch
    w->jpeg.X_density = static_cast<UINT16>(std::min<uint32_t>(s.xDpi, 65535));
    w->jpeg.Y_density = static_cast<UINT16>(std::min<uint32_t>(s.yDpi, 65535));
    w->jpeg.write_JFIF_header = TRUE;
    // Starting compression writes the JFIF header through the destination, which is why the sink
    // flag is checked.
    jpeg_start_compress(&w->jpeg, TRUE);
    return !w->sinkFailed || sinkError(w, error);
}

bool jpegLine(ImageWriter *w, const uint8_t *line, std::string *error) {
    // On a failure here the compressor stays for imageWriterAbort to destroy.
    if (setjmp(w->jpegError.jump)) {
        return encoderFailed("the JPEG encoder failed: ", w->jpegError.message, error);
    }
    const uint8_t *data = line;
    if (w->shape.bitsPerSample == 1) {
        // JPEG has no bilevel kind, so each packed line is widened into row as one grey byte per
        // pixel.
        expandBits(line, w->row.data(), w->shape.width);
        data = w->row.data();
    }
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(data)};
    jpeg_write_scanlines(&w->jpeg, rows, 1);
    return !w->sinkFailed || sinkError(w, error);
}

bool jpegEnd(ImageWriter *w, std::string *error) {
    if (setjmp(w->jpegError.jump)) {
        jpegDestroy(w);
        return encoderFailed("the JPEG encoder failed: ", w->jpegError.message, error);
    }
    jpeg_finish_compress(&w->jpeg);
    jpegDestroy(w);
    return !w->sinkFailed || sinkError(w, error);
}

// ---- PDF ----

cairo_status_t pdfWrite(void *closure, const unsigned char *data, unsigned int length) {
    // cairo's write callback: a sink failure becomes a cairo write error, which puts the surface
    // into an error state.
    return put(static_cast<ImageWriter *>(closure), data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// 72 points to the inch: 2550 pixels at 300 dpi are 612 points.
double points(uint32_t pixels, uint32_t dpi) {
    return pixels * 72.0 / dpi;
}

bool pdfBegin(ImageWriter *w, std::string *error) {
    const ImageShape &s = w->shape;
    // One cairo surface serves the whole document: the first page creates it with its own size,
    // and each later page only resizes it before anything is drawn on it.
    if (!w->pdf) {
        w->pdf = cairo_pdf_surface_create_for_stream(pdfWrite, w, points(s.width, s.xDpi), points(s.height, s.yDpi));
        w->cairo = cairo_create(w->pdf);
        cairo_pdf_surface_set_metadata(w->pdf, CAIRO_PDF_METADATA_CREATOR, "do418z-scan");
    } else {
        cairo_pdf_surface_set_size(w->pdf, points(s.width, s.xDpi), points(s.height, s.yDpi));
    }
    if (cairo_status(w->cairo) != CAIRO_STATUS_SUCCESS) {
        *error = std::string("the PDF writer failed: ") + cairo_status_to_string(cairo_status(w->cairo));
        return false;
    }
    w->bandStart = 0;
    w->bandLines = 0;
    return true;
}

// The band as a JPEG in memory (malloc'd by libjpeg). False with *error.
bool pdfCompressBand(ImageWriter *w, unsigned char **data, unsigned long *length, std::string *error) {
    // A separate compressor for each band, writing to memory, so the writer's own JPEG fields are
    // untouched.
    jpeg_compress_struct c;
    JpegError failure;
    c.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpegErrorExit;
    *data = nullptr;
    *length = 0;
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&c);
        // jpeg_mem_dest may have allocated the output before the failure, so it is freed here.
        std::free(*data);
        *data = nullptr;
        return encoderFailed("the PDF writer's JPEG encoder failed: ", failure.message, error);
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, data, length);
    c.image_width = w->shape.width;
    // The band's line count, which can be below BAND_LINES for the last band of a page.
    c.image_height = w->bandLines;
    c.input_components = w->shape.channels;
    c.in_color_space = w->shape.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, JPEG_QUALITY, TRUE);
    jpeg_start_compress(&c, TRUE);
    // A band line holds 8-bit samples, width * channels bytes, matching the layout pdfLine copies
    // in.
    const size_t stride = size_t{w->shape.width} * w->shape.channels;
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {w->band.data() + stride * c.next_scanline};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// A bilevel band as CCITT group 4 data (malloc'd), encoded by libtiff into a
// one-strip TIFF in a temporary file and taken out as the strip's raw bytes.
// Bits are set for black (MINISWHITE), as the delivered lines have them.
bool pdfFaxBand(ImageWriter *w, unsigned char **data, unsigned long *length, std::string *error) {
    *error = "the PDF writer's fax encoder failed";
    FILE *file = tmpfile();
    if (!file) return false;
    // A duplicate again, because TIFFClose closes its descriptor; a second duplicate is taken
    // later for reading the file back.
    int fd = dup(fileno(file));
    TIFF *t = fd >= 0 ? TIFFFdOpen(fd, "band.tif", "w") : nullptr;
    if (!t) {
        if (fd >= 0) close(fd);
        std::fclose(file);
        return false;
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w->shape.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, w->bandLines);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // Rows per strip equal to the band height put the whole band in strip 0, the strip read back
    // below.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, w->bandLines);
    const size_t stride = w->shape.bytesPerLine;
    bool ok = true;
    for (uint32_t y = 0; ok && y < w->bandLines; ++y)
        ok = TIFFWriteScanline(t, w->band.data() + stride * y, y, 0) == 1;
    ok = ok && TIFFFlush(t) == 1;
    TIFFClose(t);
    t = nullptr;
    // The shared offset is rewound and the file reopened for reading.
    if (ok && std::fseek(file, 0, SEEK_SET) == 0) {
        fd = dup(fileno(file));
        t = fd >= 0 ? TIFFFdOpen(fd, "band.tif", "r") : nullptr;
        if (!t && fd >= 0) close(fd);
    }
    ok = t != nullptr;
    if (ok) {
        // The raw strip is the group 4 data with no TIFF structure around it, the form the PDF
        // image takes.
        tmsize_t size = TIFFRawStripSize(t, 0);
        *data = size > 0 ? static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size))) : nullptr;
        ok = *data && TIFFReadRawStrip(t, 0, *data, size) == size;
        *length = ok ? static_cast<unsigned long>(size) : 0;
        if (!ok) std::free(*data);
        TIFFClose(t);
    }
    std::fclose(file);
    return ok;
}

void pdfFreeBands(ImageWriter *w) {
    for (ImageWriter::PdfBand &band : w->pageBands) std::free(band.data);
    w->pageBands.clear();
}

// Compresses the band's lines (JPEG, or CCITT group 4 for bilevel pages) and
// keeps them for the page's end.
bool pdfFlushBand(ImageWriter *w, std::string *error) {
    // Nothing to do when no line is held, as when the page height is a multiple of BAND_LINES: 128
    // lines leave 0 after the second flush.
    if (w->bandLines == 0) return true;
    unsigned char *data = nullptr;
    unsigned long length = 0;
    const bool bilevel = w->shape.bitsPerSample == 1;
    if (!(bilevel ? pdfFaxBand(w, &data, &length, error) : pdfCompressBand(w, &data, &length, error))) return false;
    // If the list cannot grow, the compressed data would have no owner, so it is freed here.
    try {
        w->pageBands.push_back({data, length, w->bandStart, w->bandLines});
    } catch (const std::bad_alloc &) {
        std::free(data);
        *error = "out of memory for the PDF writer";
        return false;
    }
    w->bandStart += w->bandLines;
    w->bandLines = 0;
    return true;
}

// Paints a band at its place on the page: a one-pixel surface carrying the
// band's compressed data, scaled to the band's rectangle. The PDF embeds
// that data as the image; the pixel itself is never used. The data goes to
// cairo (freed by it), also when painting fails.
bool pdfPaintBand(ImageWriter *w, const ImageWriter::PdfBand &band, std::string *error) {
    const bool bilevel = w->shape.bitsPerSample == 1;
    cairo_surface_t *image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_status_t status =
        cairo_surface_set_mime_data(image, bilevel ? CAIRO_MIME_TYPE_CCITT_FAX : CAIRO_MIME_TYPE_JPEG, band.data,
                                    band.length, std::free, band.data);
    // When cairo did not take the data, it is freed here.
    if (status != CAIRO_STATUS_SUCCESS) std::free(band.data);
    if (status == CAIRO_STATUS_SUCCESS && bilevel) {
        char params[96];
        // Columns and Rows give the band's size in pixels, and K=-1 selects group 4 decoding.
        int n = std::snprintf(params, sizeof params, "Columns=%u Rows=%u K=-1 BlackIs1=false", w->shape.width,
                              band.lines);
        // cairo takes mime data as bytes with a free function, so the text goes to a malloc'd copy
        // that cairo frees; the length leaves out the terminator.
        char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        if (copy) std::memcpy(copy, params, static_cast<size_t>(n) + 1);
        status = copy ? cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_CCITT_FAX_PARAMS,
                                                    reinterpret_cast<unsigned char *>(copy),
                                                    static_cast<unsigned long>(n), std::free, copy)
                      : CAIRO_STATUS_NO_MEMORY;
        if (status != CAIRO_STATUS_SUCCESS) std::free(copy);
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        *error = "out of memory for the PDF writer";
        return false;
    }
    cairo_t *c = w->cairo;
    cairo_save(c);
    cairo_scale(c, 72.0 / w->shape.xDpi, 72.0 / w->shape.yDpi);
    cairo_translate(c, 0, band.start);
    cairo_scale(c, w->shape.width, band.lines);
    cairo_set_source_surface(c, image, 0, 0);
    // Nearest filtering, so no smoothing is applied when the image is scaled.
    cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_NEAREST);
    cairo_rectangle(c, 0, 0, 1, 1);
    cairo_fill(c);
    cairo_restore(c);
    cairo_surface_destroy(image);
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS) {
        *error = std::string("the PDF writer failed: ") + cairo_status_to_string(cairo_status(c));
        return false;
    }
    return true;
}

bool pdfLine(ImageWriter *w, const uint8_t *line, std::string *error) {
    const ImageShape &s = w->shape;
    const size_t stride = size_t{s.width} * s.channels;
    // Allocated once and reused while the stride stays the same; sized for 8-bit lines, which also
    // leaves room for packed bilevel lines.
    if (w->band.size() != stride * BAND_LINES) w->band.assign(stride * BAND_LINES, 0);
    // Bilevel lines stay packed for the fax encoder.
    uint8_t *row = w->band.data() + (s.bitsPerSample == 1 ? s.bytesPerLine : stride) * w->bandLines;
    std::memcpy(row, line, s.bitsPerSample == 1 ? s.bytesPerLine : stride);
    ++w->bandLines;
    // A full band is compressed at once; the last partial band waits for pdfEnd.
    if (w->bandLines == BAND_LINES) return pdfFlushBand(w, error);
    return true;
}

bool pdfEnd(ImageWriter *w, std::string *error) {
    if (!pdfFlushBand(w, error)) return false;
    bool painted = true;
    size_t i = 0;
    // Painting stops at the first failure; bands already painted belong to cairo, so only those
    // not yet passed on are freed by the second loop.
    for (; i < w->pageBands.size() && painted; ++i) painted = pdfPaintBand(w, w->pageBands[i], error);
    for (; i < w->pageBands.size(); ++i) std::free(w->pageBands[i].data);
    w->pageBands.clear();
    if (!painted) return false;
    // Emits the page through pdfWrite; the trailer follows only at pdfClose.
    cairo_show_page(w->cairo);
    if (cairo_status(w->cairo) != CAIRO_STATUS_SUCCESS) {
        *error = std::string("the PDF writer failed: ") + cairo_status_to_string(cairo_status(w->cairo));
        return false;
    }
    return !w->sinkFailed || sinkError(w, error);
}

void pdfDestroy(ImageWriter *w) {
    pdfFreeBands(w);
    if (w->cairo) cairo_destroy(w->cairo);
    if (w->pdf) cairo_surface_destroy(w->pdf);
    w->cairo = nullptr;
    w->pdf = nullptr;
}

bool pdfClose(ImageWriter *w, std::string *error) {
    // No surface means no page was ever begun, so there is nothing to finish.
    if (!w->pdf) return true;
    cairo_destroy(w->cairo);
    w->cairo = nullptr;
    // Finishing writes the rest of the document through pdfWrite; the status is read before the
    // surface is destroyed, and a sink failure is reported first because cairo's status would only
    // say write error.
    cairo_surface_finish(w->pdf);
    cairo_status_t status = cairo_surface_status(w->pdf);
    cairo_surface_destroy(w->pdf);
    w->pdf = nullptr;
    if (w->sinkFailed) return sinkError(w, error);
    if (status != CAIRO_STATUS_SUCCESS) {
        *error = std::string("the PDF writer failed: ") + cairo_status_to_string(status);
        return false;
    }
    return true;
}

std::string lowerCase(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Matches exact lower-case names only; imageFormatFromPath lowers the case before calling.
bool parseImageFormat(const std::string &text, ImageFormat *format) {
    struct Name {
        const char *text;
        ImageFormat format;
    };
    static const Name NAMES[] = {{"pnm", ImageFormat::Pnm}, {"png", ImageFormat::Png}, {"tiff", ImageFormat::Tiff},
                                 {"tif", ImageFormat::Tiff}, {"jpeg", ImageFormat::Jpeg}, {"jpg", ImageFormat::Jpeg},
                                 {"pdf", ImageFormat::Pdf}};
    for (const Name &name : NAMES)
        if (text == name.text) {
            *format = name.format;
            return true;
        }
    return false;
}

bool imageFormatFromPath(const std::string &path, ImageFormat *format) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "dir.v2/scan" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = lowerCase(path.substr(dot + 1));
    // All three PNM extensions map to pnm; the magic written follows the shape, not the extension.
    if (extension == "pbm" || extension == "pgm" || extension == "ppm") extension = "pnm";
    return parseImageFormat(extension, format);
}

const char *imageFormatName(ImageFormat format) {
    switch (format) {
    case ImageFormat::Pnm: return "pnm";
    case ImageFormat::Png: return "png";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Pdf: return "pdf";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

bool imageFormatMultiPage(ImageFormat format) {
    return format == ImageFormat::Pdf;
}

ByteSink fileByteSink(FILE *file) {
    // A short write counts as failure; the FILE's buffering decides when the bytes reach the file.
    return [file](const uint8_t *data, size_t length) { return std::fwrite(data, 1, length, file) == length; };
}

ByteSink descriptorByteSink(int fd) {
    return [fd](const uint8_t *data, size_t length) {
        while (length > 0) {
            ssize_t wrote = ::write(fd, data, length);
            // An interrupted write is retried; a zero result or any other error ends with failure.
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            data += wrote;
            length -= static_cast<size_t>(wrote);
        }
        return true;
    };
}

ImageWriter *imageWriterOpen(ImageFormat format, ByteSink sink, std::string *error) {
    auto *w = new (std::nothrow) ImageWriter;
    if (w == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    w->format = format;
    w->sink = std::move(sink);
    return w;
}

bool imageWriterBeginPage(ImageWriter *w, const ImageShape &shape, std::string *error) {
    // Only PDF takes a second page, and a page that is still open is refused for every format.
    if (w->inPage || (w->pages > 0 && !imageFormatMultiPage(w->format))) {
        *error = std::string(imageFormatName(w->format)) + " holds one image per file";
        return false;
    }
    if (shape.width == 0 || shape.height == 0 || shape.xDpi == 0 || shape.yDpi == 0) {
        *error = "an empty image cannot be written";
        return false;
    }
    w->shape = shape;
    w->lines = 0;
    w->row.assign(std::max<size_t>(shape.bytesPerLine, shape.width), 0);
    bool ok = false;
    switch (w->format) {
    case ImageFormat::Pnm: ok = pnmBegin(w, error); break;
    case ImageFormat::Png: ok = pngBegin(w, error); break;
    case ImageFormat::Tiff: ok = tiffBegin(w, error); break;
    case ImageFormat::Jpeg: ok = jpegBegin(w, error); break;
    case ImageFormat::Pdf: ok = pdfBegin(w, error); break;
    }
    // inPage is set only on success, so a failed begin leaves nothing to write lines into or end.
    w->inPage = ok;
    return ok;
}

bool imageWriterWriteLine(ImageWriter *w, const uint8_t *line, std::string *error) {
    if (!w->inPage || w->lines >= w->shape.height) {
        *error = "a line outside the image";
        return false;
    }
    bool ok = false;
    switch (w->format) {
    case ImageFormat::Pnm: ok = put(w, line, w->shape.bytesPerLine) || sinkError(w, error); break;
    case ImageFormat::Png: ok = pngLine(w, line, error); break;
    case ImageFormat::Tiff: ok = tiffLine(w, line, error); break;
    case ImageFormat::Jpeg: ok = jpegLine(w, line, error); break;
    case ImageFormat::Pdf: ok = pdfLine(w, line, error); break;
    }
    // A failed line is not counted, so imageWriterEndPage refuses the page afterwards.
    if (ok) ++w->lines;
    return ok;
}

bool imageWriterEndPage(ImageWriter *w, std::string *error) {
    if (!w->inPage || w->lines != w->shape.height) {
        *error = "the image is incomplete";
        return false;
    }
    // The page is counted before the format's end runs, so even a failing end counts and a
    // single-image format refuses a second page.
    w->inPage = false;
    ++w->pages;
    switch (w->format) {
    case ImageFormat::Pnm: return !w->sinkFailed || sinkError(w, error);
    case ImageFormat::Png: return pngEnd(w, error);
    case ImageFormat::Tiff: return tiffEnd(w, error);
    case ImageFormat::Jpeg: return jpegEnd(w, error);
    case ImageFormat::Pdf: return pdfEnd(w, error);
    }
    return false;
}

bool imageWriterClose(ImageWriter *w, std::string *error) {
    bool ok = true;
    // An open page makes closing fail, but imageWriterAbort below still releases everything.
    if (w->inPage) {
        *error = "the image is incomplete";
        ok = false;
    } else if (w->format == ImageFormat::Pdf) {
        ok = pdfClose(w, error);
    }
    imageWriterAbort(w);
    return ok;
}

bool imageWriterDropPage(ImageWriter *w) {
    // False for every format but PDF and before any page has ended; otherwise an open page's bands
    // are discarded, so closing keeps only the pages already ended.
    if (w->format != ImageFormat::Pdf || w->pages == 0) return false;
    if (w->inPage) {
        pdfFreeBands(w);
        // bandStart is reset by the next pdfBegin, so only the line count is cleared here.
        w->bandLines = 0;
        w->inPage = false;
    }
    return !w->sinkFailed;
}

uint32_t imageWriterPages(const ImageWriter *w) {
    return w->pages;
}

void imageWriterAbort(ImageWriter *w) {
    // Accepts null; each destroy step checks its own state, so this works for any format at any
    // point.
    if (w == nullptr) return;
    pngDestroy(w);
    tiffDestroy(w);
    jpegDestroy(w);
    pdfDestroy(w);
    delete w;
}

}  // namespace frontend
