// The chip's per-channel lookup tables of a scan: a fixed tone curve per
// channel (piecewise-linear through 26 knots onto shared target levels),
// composed with the front end's gamma table and loaded into the lookup
// banks before the scan starts.
#pragma once
#include <cstdint>

// The three knot sets; each has one row of 26 input levels per channel.
enum class ToneSet : uint8_t { Colour4, Grey, Colour8 };

// The 256-entry tone curve of row `row` (0..2) of a set.
void buildToneCurve(ToneSet set, int row, uint8_t *curve);

// Builds the curves of the scan set up last (colourMode, the speed code in
// the scan column of register 8), maps them through gammaTables and uploads
// them: three banks in colour, bank 2 alone otherwise. 0, or the code of the
// first failing upload (152, 155, 175); banks written before it keep their
// new tables.
int uploadToneTables();
