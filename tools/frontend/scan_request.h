// A scan as a person asks for it (mode, resolution, area in millimetres) and
// its translation into the driver's ScanParameters record, checked against
// the scanner's capability record, together with the shape of the image the
// driver will deliver.
#pragma once
#include <cstdint>
#include <string>

#include "do418z.h"

namespace frontend {

enum class ScanMode : uint8_t { Lineart, Halftone, Diffusion, Gray, Color };

// "lineart", "halftone", "diffusion", "gray" (or "grey"), "color" (or
// "colour"), in any case: "Color", "Gray", "Lineart" and "Halftone" as other
// scanning programs spell them are the same modes.
bool parseScanMode(const std::string &text, ScanMode *mode);
const char *scanModeName(ScanMode mode);

// Micrometres per millimetre: areas are carried in whole micrometres.
constexpr int32_t UM_PER_MM = 1000;
// A letter page, the driver's own default request.
constexpr int32_t LETTER_WIDTH_UM = 215900;
constexpr int32_t LETTER_HEIGHT_UM = 279400;
// A width or height that reaches from the left or top edge of the area to
// the far edge of the glass: the default, so that the whole glass is
// scanned, and a left or top edge alone takes what remains of it.
constexpr int32_t TO_GLASS_EDGE = -1;

struct ScanRequest {
    ScanMode mode = ScanMode::Color;
    uint32_t xDpi = 300;
    uint32_t yDpi = 300;
    int32_t leftUm = 0;   // from the glass origin
    int32_t topUm = 0;
    int32_t widthUm = TO_GLASS_EDGE;
    int32_t heightUm = TO_GLASS_EDGE;
    bool preview = false;
};

// The image of a request, line by line, and how the driver's lines become
// its lines.
struct ImageShape {
    uint32_t width = 0;          // pixels per line
    uint32_t height = 0;         // lines
    uint8_t channels = 1;        // 1 or 3 (RGB)
    uint8_t bitsPerSample = 8;   // 1 (bilevel: a set bit is black, first pixel in bit 7) or 8
    uint32_t xDpi = 0;
    uint32_t yDpi = 0;
    uint32_t bytesPerLine = 0;   // of the image; bilevel: whole bytes, the last one padded
    // The driver delivers bilevel lines of whole bytes only. An image whose
    // width is not a multiple of 8 is scanned to the next multiple and cut:
    // a delivered line of scanBytesPerLine bytes, of which scanSkip pixels
    // are dropped and the next scanPixels are the image's first pixels (the
    // image's pixels after them, which lie beyond the glass, are white).
    // scanBytesPerLine 0: the driver's lines are the image's.
    uint32_t scanBytesPerLine = 0;
    uint32_t scanSkip = 0;
    uint32_t scanPixels = 0;
    uint32_t deliveredBytesPerLine() const { return scanBytesPerLine ? scanBytesPerLine : bytesPerLine; }
    // Bytes the driver delivers for the whole image.
    uint64_t totalBytes() const { return static_cast<uint64_t>(deliveredBytesPerLine()) * height; }
};

// One delivered bilevel line (deliveredBytesPerLine bytes) as the image's
// line (bytesPerLine bytes): the pixels scanSkip.. moved to the front, white
// after scanPixels, the padding bits of the last byte clear.
void fitBilevelLine(const ImageShape &shape, const uint8_t *delivered, uint8_t *line);

// Resolutions a request may ask for.
constexpr uint32_t MIN_DPI = 25;

// "12", "12.5", "0.125" millimetres into micrometres (at most three
// decimals, at most 10 metres). False for anything else.
bool parseMillimetres(const std::string &text, int32_t *micrometres);

// The record for the driver and the image it will deliver. False with
// *message for a request the scanner cannot do: an area outside the glass
// (the limits of the capability record), an empty area, a resolution out of
// range. The area is passed in 1/2400 inch, rounded to the nearest unit; a
// width or height TO_GLASS_EDGE reaches the glass's far edge. In the 1-bit
// modes the driver is asked for the next multiple of 8 pixels, over an area
// widened to the right (or moved left at the glass's edge) to hold them, so
// that the image has the width of the other modes (see ImageShape).
bool buildScanParameters(const ScanRequest &request, const CapabilityRecordEx &capability,
                         ScanParameters *parameters, ImageShape *shape, std::string *message);

}  // namespace frontend
