// Translation of a scan request into the scan geometry (in SharedState) and
// the chip program of the scan (the scan column of the register save list).
#pragma once
#include <cstdint>

#include "do418z.h"

struct ScanWorkingState;

// Image mode (and colourMode) of a three-plane colour scan.
constexpr uint8_t COLOUR_MODE = 4;

// Area positions in 1/2400 inch where a long scan begins: an area reaching
// this far from the glass origin is read with the long-scan rules.
constexpr uint32_t LONG_SCAN_EXTENT = 27824;
// The full glass width in 1/2400 inch.
constexpr uint32_t FULL_GLASS_WIDTH = 20416;

// 0 or 151: the request against the limits of a CapabilityRecordEx image.
int validateScanParameters(const ScanParameters &parameters, const uint8_t *abilityRecord);

// The worker behind SetScanParameter; may change pixelsPerLine of the
// working copy (widening). 0 or an error code.
int setupScan(ScanParameters &working);

// Requested resolutions in dpi of a record whose area is width x height in
// units of 1/unitsPerInch inch (the overrides with SP_EXTENDED and
// SP_FIXED_RESOLUTION). 151 when width or height is 0, else 0.
int requestedResolution(const ScanParameters &parameters, uint32_t width, uint32_t height,
                        uint32_t unitsPerInch, uint32_t *xres, uint32_t *yres);

// Resolution classes: the chip's horizontal class at or above xres (at most
// 600) and its vertical class at or above yres (at most 1200).
uint32_t opticalClassOf(uint32_t xres);
uint32_t motorClassOf(uint32_t yres);

// The crop of a widened long scan in bytes of one scaled plane line: the
// cropCount pixels from pixel cropOffset, at the bytes per pixel that
// cropLineBytes gives them (one byte per pixel in 8-bit and colour scans).
struct CropSpan {
    uint32_t offset;
    uint32_t bytes;
};
CropSpan cropSpan(const ScanWorkingState &scan);

// The line layout line assembly relies on: every delivered line is made
// from the raw lines by dropping samples and lines, never by repeating them.
// - A delivered line (one plane in colour: outBytesPerLine, / 3 in colour) is
//   no longer than a raw line (rawBytesPerLine): the scaling, halftoning,
//   interleaving and reduction read and write only the raw line's ring slot
//   and 3 x rawBytesPerLine bytes of the colour line. (A delivered line one
//   byte longer than the samples ends in the raw line's trailing byte, as a
//   75 dpi preview of the letter-size width does.)
// - The crop lies inside that delivered plane line.
// - outLines is at most the lines the motor reads for the area
//   (rawLines - leadLines, / 3 in colour): the vertical table holds one entry
//   per such line and is consumed at most one entry per raw line.
// setupScan accepts no request without it, and StartScan checks it again
// before it sizes a buffer.
bool scanLayoutFits(const ScanWorkingState &scan);
