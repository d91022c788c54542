// Tone correction tables: the fixed curves of the sensor and lamps per
// channel, interpolated in double precision (the only floating-point
// arithmetic of the library), composed with the gamma tables and uploaded.
// Nothing is cached: every scan recomputes and reloads its tables.
#include "setup/tone_tables.h"

#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "link/onboard_memory.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"

namespace {

constexpr int KNOTS = 26;
constexpr int FIRST_KNOT = 5;       // knots 0..4 are carried but never read
constexpr int LAST_SEGMENT = 24;    // values above the last knot follow this segment
constexpr int CURVE_ENTRIES = 256;
constexpr double CLIP_ABOVE = 255.001;
constexpr uint8_t COLOUR8_SPEED_CODE = 8;
constexpr uint8_t GREY_BANK = 2;
constexpr int GREY_GAMMA_TABLE = 1;

const double toneTargets[KNOTS] = {
    0,     1.85,  1.98,  2.13,  2.29,  2.68,  3.54,  4.49,   5.19,   6.19,   8.41,   9.23,   11.76,
    13.98, 17.32, 21.01, 27.15, 34.31, 40.17, 51.51, 65.59, 86.47, 107.57, 134.19, 178.82, 243.16,
};

const double toneColour4[3][KNOTS] = {
    {0, 1.64, 1.65, 1.91, 2.09, 2.35, 3.17, 3.57, 4.41, 5.22, 6.29, 7.66, 9.74, 11.84, 15.04, 18.39, 23.33,
     30.22, 37.58, 47.54, 60.99, 77.87, 99.15, 125.98, 163.03, 213.28},
    {0, 2.06, 1.7, 2.01, 2.13, 2.45, 3.28, 3.66, 4.64, 5.7, 6.23, 7.69, 9.88, 12.11, 15.32, 18.89, 24.08, 31.08,
     38.13, 48.28, 61.8, 79.12, 100.81, 128.04, 165.62, 215.2},
    {0, 1.77, 1.62, 1.88, 2.09, 2.35, 3.12, 3.42, 4.4, 5.33, 6.14, 7.68, 9.87, 12.05, 15.34, 18.77, 23.98,
     31.11, 38.15, 48.44, 62.75, 80.52, 103.1, 130.93, 169.68, 218.18},
};

const double toneGrey[3][KNOTS] = {
    {0, 1.97, 2.12, 2.31, 2.31, 2.81, 3.57, 3.84, 4.98, 5.81, 6.71, 8.06, 9.19, 12.56, 15.72, 19.27, 24.29,
     31.28, 38.27, 48.45, 62.08, 79.26, 100.84, 127.42, 163.89, 214.9},
    {0, 1.75, 1.86, 2.06, 2.13, 2.44, 3.15, 3.52, 4.67, 5.46, 6.44, 7.85, 9.93, 12.22, 15.46, 18.92, 23.95,
     30.74, 37.74, 47.87, 61.25, 78.3, 99.62, 126.43, 163.64, 213.62},
    {0, 2.04, 2.08, 2.19, 2.2, 2.69, 3.42, 3.75, 4.88, 5.81, 6.67, 7.9, 10.05, 12.4, 15.59, 19.09, 24.2, 30.99,
     37.78, 47.8, 61.19, 78.41, 100.01, 126.93, 165.24, 215.24},
};

const double toneColour8[3][KNOTS] = {
    {0, 1.81, 1.81, 2.1, 2.12, 2.45, 3.26, 3.66, 4.46, 5.3, 6.19, 7.65, 9.66, 11.9, 15.04, 18.43, 23.51, 30.1,
     37.23, 47.18, 60.52, 77.23, 98.73, 125.37, 162.36, 212.76},
    {0, 1.99, 1.99, 2.11, 2.12, 2.66, 3.34, 3.7, 4.57, 5.63, 6.22, 7.77, 9.85, 12.27, 15.36, 18.9, 24.05,
     30.86, 37.82, 47.73, 61.36, 78.72, 100.63, 127.72, 165.16, 215.12},
    {0, 1.86, 1.68, 2.11, 2.16, 2.41, 3.3, 3.55, 4.48, 5.33, 6.1, 7.6, 9.7, 12.02, 15.31, 18.79, 24.06, 30.99,
     37.82, 47.98, 62.2, 80.02, 102.78, 130.53, 169.24, 218.05},
};

const double (*knotsOf(ToneSet set))[KNOTS] {
    switch (set) {
    case ToneSet::Colour4: return toneColour4;
    case ToneSet::Colour8: return toneColour8;
    case ToneSet::Grey: break;
    }
    return toneGrey;
}

// The one-channel row by speed code: slower scans (higher codes) get the
// rows measured at their speed.
int greyRow(uint8_t speedCode) {
    if (speedCode <= 4) return 0;
    if (speedCode <= 8) return 1;
    return 2;
}

// Maps every curve entry through a gamma table, then uploads it.
int uploadThroughGamma(uint8_t *curve, const uint8_t *gamma, uint8_t bank) {
    for (int e = 0; e < CURVE_ENTRIES; ++e) curve[e] = gamma[curve[e]];
    return uploadTable(curve, bank);
}

}  // namespace

void buildToneCurve(ToneSet set, int row, uint8_t *curve) {
    const double *knots = knotsOf(set)[row];
    const double *targets = toneTargets;
    curve[0] = 0;
    curve[1] = 1;
    curve[2] = 2;
    int k = FIRST_KNOT;
    double slope = (targets[k + 1] - targets[k]) / (knots[k + 1] - knots[k]);
    for (int i = 3; i < CURVE_ENTRIES; ++i) {
        // The segment only moves forward; past the last knot the last
        // segment is extended.
        while (i > knots[k + 1] && k < LAST_SEGMENT) {
            ++k;
            slope = (targets[k + 1] - targets[k]) / (knots[k + 1] - knots[k]);
        }
        double value = i;
        if (i > knots[k]) {
            value = targets[k] + (i - knots[k]) * slope;
            if (value > CLIP_ABOVE) value = 255;
        }
        curve[i] = static_cast<uint8_t>(static_cast<int>(value));
    }
}

int uploadToneTables() {
    const SharedState &state = shared();
    uint8_t speedCode = 0;
    findScanValue(REG_SPEED_CODE, &speedCode);
    uint8_t curves[3][CURVE_ENTRIES];
    if (state.scan.colourMode == COLOUR_MODE) {
        const ToneSet set = speedCode == COLOUR8_SPEED_CODE ? ToneSet::Colour8 : ToneSet::Colour4;
        for (int c = 0; c < 3; ++c) buildToneCurve(set, c, curves[c]);
        for (uint8_t c = 0; c < 3; ++c) {
            if (int error = uploadThroughGamma(curves[c], state.gammaTables[c], c)) return error;
        }
        return 0;
    }
    for (int row = 0; row < 3; ++row) buildToneCurve(ToneSet::Grey, row, curves[row]);
    return uploadThroughGamma(curves[greyRow(speedCode)], state.gammaTables[GREY_GAMMA_TABLE], GREY_BANK);
}
