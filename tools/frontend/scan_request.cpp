// Translation of a scan request into the driver's record. Areas go to the
// driver in 1/2400 inch (its finest unit), rounded to the nearest unit; the
// limits come from the capability record in 1/300 inch. Integer arithmetic
// throughout.
#include "tools/frontend/scan_request.h"

#include <cstdio>
#include <cstring>

namespace frontend {
namespace {

constexpr int64_t UNITS_PER_INCH = 2400;
constexpr int64_t UM_PER_INCH = 25400;
constexpr int64_t MAX_UM = 10000000;  // 10 m: anything longer is a typing error

int64_t unitsFromUm(int64_t um) {
    return (um * UNITS_PER_INCH + UM_PER_INCH / 2) / UM_PER_INCH;
}

// "216.07" for 1/2400-inch units, to the hundredth of a millimetre.
std::string millimetresText(int64_t units) {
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
    for (const Name &name : NAMES)
        if (text == name.text) {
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
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        whole = whole * 10 + (text[i] - '0');
        if (whole > MAX_UM / UM_PER_MM) return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        int places = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++places, ++digits) {
            if (places == 3) return false;
            fraction = fraction * 10 + (text[i] - '0');
        }
        for (; places < 3; ++places) fraction *= 10;
    }
    if (digits == 0 || i != text.size()) return false;
    int64_t value = whole * UM_PER_MM + fraction;
    if (value > MAX_UM) return false;
    *micrometres = static_cast<int32_t>(value);
    return true;
}

bool buildScanParameters(const ScanRequest &request, const CapabilityRecordEx &capability,
                         ScanParameters *parameters, ImageShape *shape, std::string *message) {
    bool colour = request.mode == ScanMode::Color;
    bool bilevel = request.mode == ScanMode::Lineart || request.mode == ScanMode::Halftone ||
                   request.mode == ScanMode::Diffusion;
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
    if (request.leftUm < 0 || request.topUm < 0 || request.widthUm <= 0 || request.heightUm <= 0) {
        *message = "the scan area is empty";
        return false;
    }
    int64_t left = unitsFromUm(request.leftUm), top = unitsFromUm(request.topUm);
    int64_t width = unitsFromUm(request.widthUm), height = unitsFromUm(request.heightUm);
    int64_t maxWidth = int64_t{capability.maxWidth} * 8, maxLength = int64_t{capability.maxLength} * 8;
    if (left + width > maxWidth || top + height > maxLength) {
        *message = "the scan area (" + millimetresText(left) + " + " + millimetresText(width) + " x " +
                   millimetresText(top) + " + " + millimetresText(height) + " mm) is larger than the glass (" +
                   millimetresText(maxWidth) + " x " + millimetresText(maxLength) + " mm)";
        return false;
    }
    int64_t pixels = width * request.xDpi / UNITS_PER_INCH;
    if (bilevel) pixels -= pixels % 8;
    int64_t lines = height * request.yDpi / UNITS_PER_INCH;
    if (pixels <= 0 || lines <= 0) {
        *message = "the scan area is smaller than one pixel at this resolution";
        return false;
    }
    if (pixels > 65535 || lines > 65535) {
        *message = "the scan has more pixels than the scanner can deliver";
        return false;
    }

    ScanParameters record;
    std::memset(&record, 0, sizeof record);
    record.left = static_cast<uint16_t>(left);
    record.top = static_cast<uint16_t>(top);
    record.width = static_cast<uint16_t>(width);
    record.height = static_cast<uint16_t>(height);
    record.pixelsPerLine = static_cast<uint16_t>(pixels);
    record.lineCount = static_cast<uint16_t>(lines);
    record.source = 0;
    record.channelSelect = 2;
    record.scanFlags = SP_UNITS_2400;
    if (request.preview) record.scanFlags |= SP_EXTENDED | SP_PREVIEW;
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
    image.bytesPerLine = bilevel ? image.width / 8 : image.width * image.channels;
    *parameters = record;
    *shape = image;
    return true;
}

}  // namespace frontend
