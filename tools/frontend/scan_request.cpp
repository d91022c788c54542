// Translation of a scan request into the driver's record. Areas go to the
// driver in 1/2400 inch (its finest unit), rounded to the nearest unit; the
// limits come from the capability record in 1/300 inch. Integer arithmetic
// throughout.
#include "tools/frontend/scan_request.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace frontend {
namespace {

constexpr int64_t UNITS_PER_INCH = 2400;
constexpr int64_t UM_PER_INCH = 25400;
constexpr int64_t MAX_UM = 10000000;  // 10 m: anything longer is a typing error

int64_t unitsFromUm(int64_t um) {
    // Adding half of UM_PER_INCH before dividing rounds to the nearest unit. For example, 1000 µm
    // is 94.49 units and becomes 94, and the letter width 215900 µm becomes exactly 20400.
    return (um * UNITS_PER_INCH + UM_PER_INCH / 2) / UM_PER_INCH;
}

// "216.07" for 1/2400-inch units, to the hundredth of a millimetre.
std::string millimetresText(int64_t units) {
    // Converts units to hundredths of a millimetre, rounded to nearest: units × 2540 / 2400. For
    // example, 20400 units give 51817200 / 2400, which rounds to 21590 and is shown as "215.90".
    int64_t hundredths = (units * UM_PER_INCH / 10 + UNITS_PER_INCH / 2) / UNITS_PER_INCH;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                  static_cast<long long>(hundredths % 100));
    return text;
}

}  // namespace

bool parseScanMode(const std::string &text, ScanMode *mode) {
    struct Name {
        const char *text;
        ScanMode mode;
    };
    static const Name NAMES[] = {{"lineart", ScanMode::Lineart}, {"halftone", ScanMode::Halftone},
                                 {"diffusion", ScanMode::Diffusion}, {"gray", ScanMode::Gray},
                                 {"grey", ScanMode::Gray}, {"color", ScanMode::Color},
                                 {"colour", ScanMode::Color}};
    std::string lower = text;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Name &name : NAMES)
        if (lower == name.text) {
            *mode = name.mode;
            return true;
        }
    return false;
}

const char *scanModeName(ScanMode mode) {
    switch (mode) {
    case ScanMode::Lineart: return "lineart";
    case ScanMode::Halftone: return "halftone";
    case ScanMode::Diffusion: return "diffusion";
    case ScanMode::Gray: return "gray";
    case ScanMode::Color: return "color";
    }
    return "?";
}

bool parseMillimetres(const std::string &text, int32_t *micrometres) {
    int64_t whole = 0, fraction = 0;
    size_t i = 0, digits = 0;
    // Whole millimetres; a sign, a space or a comma ends the digits, and the check at 139 then
    // rejects the text.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        whole = whole * 10 + (text[i] - '0');
        // Rejecting past 10000 mm here, digit by digit, keeps a long digit string from overflowing
        // whole.
        if (whole > MAX_UM / UM_PER_MM) return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        int places = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++places, ++digits) {
            // A fourth decimal is refused even when it is a zero, as in "0.1250".
            if (places == 3) return false;
            fraction = fraction * 10 + (text[i] - '0');
        }
        // Scales the fraction to thousandths of a millimetre: "12.5" gives fraction 5, then 500,
        // so the result is 12500 µm.
        for (; places < 3; ++places) fraction *= 10;
    }
    // Rejects "" and "." (no digits at all) and any trailing text; "12." and ".5" are accepted.
    if (digits == 0 || i != text.size()) return false;
    int64_t value = whole * UM_PER_MM + fraction;
    // The whole part may be 10000 mm, so "10000.001" gets past 128 and is refused here.
    if (value > MAX_UM) return false;
    *micrometres = static_cast<int32_t>(value);
    return true;
}

bool buildScanParameters(const ScanRequest &request, const CapabilityRecordEx &capability,
                         ScanParameters *parameters, ImageShape *shape, std::string *message) {
    bool colour = request.mode == ScanMode::Color;
    bool bilevel = request.mode == ScanMode::Lineart || request.mode == ScanMode::Halftone ||
                   request.mode == ScanMode::Diffusion;
    // Colour has its own resolution limits; grey and the bilevel modes share the others.
    uint32_t maxX = colour ? capability.maxXResolutionColour : capability.maxXResolution;
    uint32_t maxY = colour ? capability.maxYResolutionColour : capability.maxYResolution;
    if (request.xDpi < MIN_DPI || request.xDpi > maxX) {
        *message = "horizontal resolution " + std::to_string(request.xDpi) + " dpi is out of range (" +
                   std::to_string(MIN_DPI) + ".." + std::to_string(maxX) + " in " + scanModeName(request.mode) + ")";
        return false;
    }
    if (request.yDpi < MIN_DPI || request.yDpi > maxY) {
        *message = "vertical resolution " + std::to_string(request.yDpi) + " dpi is out of range (" +
                   std::to_string(MIN_DPI) + ".." + std::to_string(maxY) + " in " + scanModeName(request.mode) + ")";
        return false;
    }
    // The capability limits are in 1/300 inch, so × 8 gives 1/2400 inch: 2550 becomes 20400 units
    // (8.5 inches).
    const int64_t maxWidth = int64_t{capability.maxWidth} * 8, maxLength = int64_t{capability.maxLength} * 8;
    const bool widthToEdge = request.widthUm == TO_GLASS_EDGE, heightToEdge = request.heightUm == TO_GLASS_EDGE;
    // TO_GLASS_EDGE is -1, so it must be let through explicitly before the test for a non-positive
    // size.
    if (request.leftUm < 0 || request.topUm < 0 || (request.widthUm <= 0 && !widthToEdge) ||
        (request.heightUm <= 0 && !heightToEdge)) {
        *message = "the scan area is empty";
        return false;
    }
    int64_t left = unitsFromUm(request.leftUm), top = unitsFromUm(request.topUm);
    // Only a to-edge size needs this test, because maxWidth - left would be zero or negative; an
    // explicit size is checked at 179.
    if ((widthToEdge && left >= maxWidth) || (heightToEdge && top >= maxLength)) {
        *message = "the area's " + std::string(widthToEdge && left >= maxWidth ? "left" : "top") +
                   " edge lies beyond the glass (" + millimetresText(maxWidth) + " x " +
                   millimetresText(maxLength) + " mm)";
        return false;
    }
    int64_t width = widthToEdge ? maxWidth - left : unitsFromUm(request.widthUm);
    int64_t height = heightToEdge ? maxLength - top : unitsFromUm(request.heightUm);
    if (left + width > maxWidth || top + height > maxLength) {
        *message = "the scan area (" + millimetresText(left) + " + " + millimetresText(width) + " x " +
                   millimetresText(top) + " + " + millimetresText(height) + " mm) is larger than the glass (" +
                   millimetresText(maxWidth) + " x " + millimetresText(maxLength) + " mm)";
        return false;
    }
    // Truncates to whole pixels: 20400 units at 75 dpi is 637.5, giving 637 pixels.
    const int64_t pixels = width * request.xDpi / UNITS_PER_INCH;
    const int64_t lines = height * request.yDpi / UNITS_PER_INCH;
    if (pixels <= 0 || lines <= 0) {
        *message = "the scan area is smaller than one pixel at this resolution";
        return false;
    }
    // The record's pixel and line counts are 16-bit fields.
    if (pixels > 65535 || lines > 65535) {
        *message = "the scan has more pixels than the scanner can deliver";
        return false;
    }

    // What the driver is asked for: the area itself, except for a bilevel
    // width that is not a multiple of 8 (see ImageShape).
    int64_t scanLeft = left, scanWidth = width, scanPixels = pixels, skip = 0, taken = pixels;
    // For example, 637 pixels are widened to scanPixels 640.
    if (bilevel && pixels % 8 != 0) {
        auto unitsFor = [&](int64_t count) {
            // Rounds up so that the area holds count pixels: 640 at 75 dpi is exactly 20480 units.
            return (count * UNITS_PER_INCH + request.xDpi - 1) / request.xDpi;
        };
        scanPixels = pixels + 8 - pixels % 8;
        scanWidth = unitsFor(scanPixels);
        // For example, left 2400 and width to the edge at 75 dpi give 562 pixels, widened to 568
        // over 18176 units. That passes 20400, so the area starts at 2224 instead.
        if (left + scanWidth > maxWidth && scanWidth <= maxWidth) {
            // At the glass's right edge: the widened area keeps that edge.
            scanLeft = maxWidth - scanWidth;
            // Rounded pixels between the moved and the requested left edge: (176 × 75 + 1200) /
            // 2400 = 6. The cap keeps every image pixel inside the delivered line.
            skip = std::min<int64_t>(((left - scanLeft) * request.xDpi + UNITS_PER_INCH / 2) / UNITS_PER_INCH,
                                     scanPixels - pixels);
        } else if (scanWidth > maxWidth) {
            // Nearly the whole glass: the multiple of 8 below is scanned,
            // and the few pixels past it (beyond the glass's reach at this
            // resolution) stay white.
            scanPixels = pixels - pixels % 8;
            // For example, 637 pixels become 632 scanned pixels; the image stays 637 wide, and
            // fitBilevelLine leaves its last 5 pixels white.
            scanWidth = unitsFor(scanPixels);
            taken = scanPixels;
            // Only when fewer than 8 pixels were asked for across nearly the whole glass.
            if (scanPixels == 0) {
                *message = "the scan area is smaller than one pixel at this resolution";
                return false;
            }
        }
    }

    ScanParameters record;
    // Fields not set below, such as halftoneSelect outside the two dithered modes, stay zero.
    std::memset(&record, 0, sizeof record);
    record.left = static_cast<uint16_t>(scanLeft);
    record.top = static_cast<uint16_t>(top);
    record.width = static_cast<uint16_t>(scanWidth);
    record.height = static_cast<uint16_t>(height);
    record.pixelsPerLine = static_cast<uint16_t>(scanPixels);
    record.lineCount = static_cast<uint16_t>(lines);
    record.source = 0;
    record.channelSelect = 2;
    record.scanFlags = SP_UNITS_2400;
    if (request.preview) record.scanFlags |= SP_EXTENDED | SP_PREVIEW;
    // Halftone and diffusion share imageMode 1 and differ only in halftoneSelect.
    switch (request.mode) {
    case ScanMode::Lineart: record.imageMode = 0; record.bitsPerPixel = 1; break;
    case ScanMode::Halftone: record.imageMode = 1; record.bitsPerPixel = 1; record.halftoneSelect = 1; break;
    case ScanMode::Diffusion: record.imageMode = 1; record.bitsPerPixel = 1; record.halftoneSelect = 2; break;
    case ScanMode::Gray: record.imageMode = 2; record.bitsPerPixel = 8; break;
    case ScanMode::Color: record.imageMode = 4; record.bitsPerPixel = 24; break;
    }

    ImageShape image;
    image.width = static_cast<uint32_t>(pixels);
    image.height = static_cast<uint32_t>(lines);
    image.channels = colour ? 3 : 1;
    image.bitsPerSample = bilevel ? 1 : 8;
    image.xDpi = request.xDpi;
    image.yDpi = request.yDpi;
    // For example, 637 pixels take 80 bytes in bilevel, 637 in grey and 1911 in colour.
    image.bytesPerLine = bilevel ? (image.width + 7) / 8 : image.width * image.channels;
    // Otherwise scanBytesPerLine stays 0, which tells runScan and deliveredBytesPerLine that the
    // delivered lines are the image's own.
    if (bilevel && (scanPixels != pixels || skip != 0)) {
        // scanPixels is a multiple of 8 on every path to here, so the division is exact.
        image.scanBytesPerLine = static_cast<uint32_t>(scanPixels / 8);
        image.scanSkip = static_cast<uint32_t>(skip);
        image.scanPixels = static_cast<uint32_t>(taken);
    }
    *parameters = record;
    *shape = image;
    return true;
}

void fitBilevelLine(const ImageShape &shape, const uint8_t *delivered, uint8_t *line) {
    std::memset(line, 0, shape.bytesPerLine);  // clear bits are white
    // scanPixels is taken, which is pixels, or the narrowed count that is a multiple of 8.
    const uint32_t count = std::min(shape.scanPixels, shape.width);
    const uint32_t skip = shape.scanSkip;
    // A skip of whole bytes is a plain byte copy.
    if (skip % 8 == 0) {
        std::memcpy(line, delivered + skip / 8, (count + 7) / 8);
    } else {
        // Otherwise each output byte joins the low bits of one delivered byte and the high bits of
        // the next. With skip 6, line[0] = (d0 << 6) | (d1 >> 2), and the cast drops the bits
        // shifted past 8.
        const uint32_t shift = skip % 8;
        const uint8_t *from = delivered + skip / 8;
        // Bounds the read of from[i + 1]. With 71 delivered bytes and skip 6, the last output
        // byte, i = 70, takes 0 as its low part.
        const uint32_t last = shape.deliveredBytesPerLine() - skip / 8;  // bytes left in the delivered line
        for (uint32_t i = 0; i < (count + 7) / 8; ++i) {
            uint32_t high = from[i], low = i + 1 < last ? from[i + 1] : 0;
            line[i] = static_cast<uint8_t>((high << shift) | (low >> (8 - shift)));
        }
    }
    // Pixels past `count` (and the padding of the last byte) are white.
    if (count % 8 != 0) line[count / 8] &= static_cast<uint8_t>(0xFF00 >> (count % 8));
    // Covers the narrowed case: 637 wide with 632 taken writes 79 bytes, so byte 79, holding the
    // last five pixels, is white.
    for (uint32_t i = (count + 7) / 8; i < shape.bytesPerLine; ++i) line[i] = 0;
}

}  // namespace frontend
