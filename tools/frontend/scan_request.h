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

// "lineart", "halftone", "diffusion", "gray" (or "grey"), "color" (or "colour").
bool parseScanMode(const std::string &text, ScanMode *mode);
const char *scanModeName(ScanMode mode);

// Micrometres per millimetre: areas are carried in whole micrometres.
constexpr int32_t UM_PER_MM = 1000;
// The default area: a letter page, the driver's own default request.
constexpr int32_t LETTER_WIDTH_UM = 215900;
constexpr int32_t LETTER_HEIGHT_UM = 279400;

struct ScanRequest {
    ScanMode mode = ScanMode::Color;
    uint32_t xDpi = 300;
    uint32_t yDpi = 300;
    int32_t leftUm = 0;   // from the glass origin
    int32_t topUm = 0;
    int32_t widthUm = LETTER_WIDTH_UM;
    int32_t heightUm = LETTER_HEIGHT_UM;
    bool preview = false;
};

// The image the driver delivers for a request, line by line.
struct ImageShape {
    uint32_t width = 0;          // pixels per line
    uint32_t height = 0;         // lines
    uint8_t channels = 1;        // 1 or 3 (RGB)
    uint8_t bitsPerSample = 8;   // 1 (bilevel: a set bit is black, first pixel in bit 7) or 8
    uint32_t xDpi = 0;
    uint32_t yDpi = 0;
    uint32_t bytesPerLine = 0;
    uint64_t totalBytes() const { return static_cast<uint64_t>(bytesPerLine) * height; }
};

// Resolutions a request may ask for.
constexpr uint32_t MIN_DPI = 25;

// "12", "12.5", "0.125" millimetres into micrometres (at most three
// decimals, at most 10 metres). False for anything else.
bool parseMillimetres(const std::string &text, int32_t *micrometres);

// The record for the driver and the image it will deliver. False with
// *message for a request the scanner cannot do: an area outside the glass
// (the limits of the capability record), an empty area, a resolution out of
// range. The area is passed in 1/2400 inch, rounded to the nearest unit; in
// the 1-bit modes the pixels per line are a multiple of 8 so that lines end
// on a byte.
bool buildScanParameters(const ScanRequest &request, const CapabilityRecordEx &capability,
                         ScanParameters *parameters, ImageShape *shape, std::string *message);

}  // namespace frontend
