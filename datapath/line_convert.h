// The in-place conversions of line assembly: horizontal scaling (sample and
// pixel compaction by the keep marks of the scaling table), cropping,
// halftoning of 8-bit lines (ordered dither, error diffusion, fixed
// threshold), interleaving of colour planes and the two colour reductions.
// The kernels take their inputs as arguments; the named operations read the
// scan geometry from SharedState. None of them allocates.
#pragma once
#include <cstdint>
#include <type_traits>

#include "api/shared_state.h"

// One entry of a scaling table: an output count, used only as keep (non-zero)
// or drop (zero).
using ScaleEntry = std::remove_pointer_t<decltype(ScanWorkingState::hScaleTable)>;

// 8 x 8 thresholds of the ordered dither: row = line number mod 8, column =
// pixel number mod 8; a sample at or below its threshold is dark.
extern const uint8_t ditherMatrix[8][8];

// Kernels. `line` is converted in place.
//
// Keeps byte i of the first m bytes where keep[i] is non-zero, packed to
// the front in order; returns how many were kept.
uint32_t compactBytes(uint8_t *line, const ScaleEntry *keep, uint32_t m);
// Keeps pixel i of the first 8 x m pixels (most significant bit first)
// where keep[i] is non-zero, packed to the front, every complete byte
// inverted; an incomplete last byte is not stored. Returns the bytes stored.
uint32_t compactBits(uint8_t *line, const ScaleEntry *keep, uint32_t m);
void invertBytes(uint8_t *line, uint32_t count);
// 1 bit per sample, set where sample <= ditherMatrix[lineNumber mod 8][i mod 8].
void ditherLine(uint8_t *line, uint32_t count, uint32_t lineNumber);
// 1 bit per sample, set where bit 7 of the sample is clear.
void thresholdLine(uint8_t *line, uint32_t count);

// The two error rows and two sample rows of error diffusion; the line's
// rows are exchanged after it (see diffuseLine).
struct DiffusionRows {
    int16_t *errorPrev;  // count + 2 entries, error of sample i at i + 1
    int16_t *errorCur;
    uint8_t *pixelPrev;  // count + 1 entries, sample i at i + 1, entry 0 repeats sample 0
    uint8_t *pixelCur;
};
// Error diffusion of one line of `count` samples into 1 bit per sample (set =
// dark). The first line of a scan takes itself as the line above. Fills
// rows.pixelCur and rows.errorCur; the caller exchanges the rows afterwards.
void diffuseLine(uint8_t *line, uint32_t count, const DiffusionRows &rows, bool firstLine);

// Copies plane sample i to colourLine[plane + 3 i] for i < length.
void interleavePlane(uint8_t *colourLine, const uint8_t *samples, uint32_t plane, uint32_t length);
// Reduces an interleaved line of `bytes` bytes (3 per pixel) in place:
// reduce 0 nothing, 1 the middle component of each pixel, 2 and above 1 bit
// per pixel set where the middle component is below 128. Returns the new
// length.
uint32_t reduceColourLine(uint8_t *line, uint32_t bytes, uint16_t reduce);
// The same reduction (reduce 1 or above) of `pixels` pixels from their
// middle components alone, written to `out`; returns the length.
uint32_t reduceMiddlePlane(uint8_t *out, const uint8_t *middle, uint32_t pixels, uint16_t reduce);

// The operations of line assembly on the scan in progress.
//
// Horizontal scaling of a raw line by colourMode, rawBytesPerLine,
// outBytesPerLine and hScaleTable; 1-bit lines come out inverted.
void scaleLine(uint8_t *line);
// The crop (cropSpan: cropCount pixels from pixel cropOffset, in bytes of
// the scan's depth) moved to the front.
void cropLine(uint8_t *line);
// Halftones outBytesPerLine samples by halftoneMode (1 dither, 2 error
// diffusion, any other non-zero value fixed threshold) and counts the line
// in halftoneLine.
void halftoneLine(uint8_t *line);
