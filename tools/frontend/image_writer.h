// Streaming image writers: PNM, PNG, TIFF, JPEG and PDF, fed one delivered
// line at a time and writing to a byte sink (a file, a descriptor, or any
// callback such as an HTTP response), so no format holds a whole image of
// its own. Lines come as the driver delivers them: bilevel (a set bit is
// black, first pixel in bit 7), 8-bit grey, or 8-bit RGB.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/frontend/scan_request.h"

namespace frontend {

enum class ImageFormat : uint8_t { Pnm, Png, Tiff, Jpeg, Pdf };

// "pnm", "png", "tiff" (or "tif"), "jpeg" (or "jpg"), "pdf".
bool parseImageFormat(const std::string &text, ImageFormat *format);
// From a file name's extension (.pnm .pbm .pgm .ppm .png .tif .tiff .jpg .jpeg .pdf,
// any case). False when there is none of these.
bool imageFormatFromPath(const std::string &path, ImageFormat *format);
const char *imageFormatName(ImageFormat format);
// PDF holds several pages in one file; the others one image per file.
bool imageFormatMultiPage(ImageFormat format);

// Receives the encoded bytes; false when they could not be written.
using ByteSink = std::function<bool(const uint8_t *data, size_t length)>;
ByteSink fileByteSink(FILE *file);
ByteSink descriptorByteSink(int fd);

struct ImageWriter;

// A writer of format into sink. Null with *error only when out of memory.
ImageWriter *imageWriterOpen(ImageFormat format, ByteSink sink, std::string *error);
// Starts an image (a page in PDF). False with *error when the format cannot
// hold the image (e.g. JPEG beyond 65500 pixels).
bool imageWriterBeginPage(ImageWriter *writer, const ImageShape &shape, std::string *error);
// One line of shape.bytesPerLine bytes.
bool imageWriterWriteLine(ImageWriter *writer, const uint8_t *line, std::string *error);
// Ends the image; every line of the shape must have been written.
bool imageWriterEndPage(ImageWriter *writer, std::string *error);
// Finishes the file and frees the writer (also after a failure). False with
// *error when the last bytes could not be written.
bool imageWriterClose(ImageWriter *writer, std::string *error);
// A PDF with finished pages whose next page cannot be finished (the scan was
// stopped or failed): the page in progress, if any, is dropped, so that
// imageWriterClose then writes the finished pages as a complete document.
// False for the other formats, for a PDF without a finished page and after
// the sink failed: the output is to be thrown away.
bool imageWriterDropPage(ImageWriter *writer);
// Pages (images) finished so far.
uint32_t imageWriterPages(const ImageWriter *writer);
// Frees the writer without finishing anything (the output is to be thrown away).
void imageWriterAbort(ImageWriter *writer);

}  // namespace frontend
