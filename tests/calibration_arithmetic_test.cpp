// The calibration's arithmetic on its own: the offset search step and the
// sign-magnitude step, the lamp search state machine with its worked
// example, the white-strip rule, the trimmed means of the references, the
// coefficient scales and the table entries, the record selection and
// GetCalibrationStatus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/shared_state.h"
#include "bringup/register_image.h"
#include "calibration/calibration.h"
#include "do418z.h"

namespace {

// Each case decodes v as sign-magnitude, where 0x20 marks negative and the low five bits give the
// size, and adds k. The sum stays within +31, and a result of zero comes back as plain 0 rather
// than 0x20. For example, -1 plus 3 gives +2, and -31 plus 2 gives -29.
TEST(StepOffset, SignMagnitudeSteps) {
    struct Case {
        uint8_t v, k, expected;
    } cases[] = {
        {0, 1, 1},          {5, 1, 6},      {30, 1, 31},   {31, 1, 31},  // positive, at most +31
        {0x20 | 5, 1, 0x20 | 4}, {0x20 | 1, 1, 0},                        // negative shrinks; never -0
        {0x20 | 1, 3, 2},   {0x20 | 7, 7, 0}, {0x20 | 31, 2, 0x20 | 29},
    };
    for (const Case &c : cases) {
        // The bytes are cast to int so the trace prints numbers rather than characters.
        SCOPED_TRACE(testing::Message() << "v " << int(c.v) << " k " << int(c.k));
        EXPECT_EQ(c.expected, stepOffset(c.v, c.k));
    }
}

// The six steps for one channel whose darkest sample follows a dark level
// that rises by one per offset unit: min = base + signed offset.
uint8_t searchOffset(int base, bool *negative) {
    uint8_t offset = 0;
    *negative = false;
    // The bit is halved after every step, so step 0 works on the sign bit and steps 1 to 5 on the
    // following bits in turn.
    uint8_t bit = NEGATIVE_OFFSET;
    for (int step = 0; step <= 5; ++step, bit >>= 1) {
        // From step 1 the bit under trial is set before the level is measured, and
        // offsetSearchStep decides whether it stays.
        if (step >= 1) offset |= bit;
        const int signedOffset = (offset & NEGATIVE_OFFSET) ? -(offset & 0x1F) : offset;
        // The level is clamped to 0..255 as a byte sample would be, so strong negative offsets
        // read as 0 rather than wrapping.
        const int level = std::max(0, std::min(255, base + signedOffset));
        // offsetSearchStep may clear the trial bit in offset and set or clear negative, depending
        // on the measured level.
        offsetSearchStep(step, bit, static_cast<uint8_t>(level), &offset, negative);
    }
    return offset;
}

// Every case that fits within 31 ends with the clamped minimum at exactly 2. Dark 10 needs -8,
// dark 3 needs -1, dark 2 needs 0, and dark -20 needs +22. Dark 40 and dark -40 stop at the -31
// and +31 limits instead.
TEST(OffsetSearch, SettlesAtTheLowestOffsetThatClearsOne) {
    struct Case {
        const char *name;
        int base;
        uint8_t expected;
        bool negative;
    } cases[] = {
        // Dark above 1 at offset 0: the most negative offset still above 1.
        {"dark 10", 10, 0x20 | 8, true},
        {"dark 2", 2, 0, true},            // -1 cuts off: 0, not a negative zero
        {"dark 3", 3, 0x20 | 1, true},
        {"dark 40", 40, 0x20 | 31, true},  // at most -31
        // Cut off at 0: the smallest positive offset above 1, one more at the end.
        {"dark 1", 1, 1, false},
        {"dark 0", 0, 2, false},
        {"dark -20", -20, 22, false},
        {"dark -40", -40, 31, false},      // at most +31
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool negative = false;
        // The cast to int makes a failure print the offset as a number.
        EXPECT_EQ(int(c.expected), int(searchOffset(c.base, &negative)));
        EXPECT_EQ(c.negative, negative);
    }
}

// Runs the lamp search for one channel against a plant mean = f(offPoint).
struct LampRun {
    // Holds the offPoint used for each measurement, in the order the measurements were made.
    std::vector<uint16_t> points;
    LampChannel lamp;
    // Holds the first nonzero code returned by lampPrepare or lampUpdate, or 0 if neither failed.
    int result = 0;
};

// Each round runs lampPrepare to choose offPoint, then the plant to supply mean and max at that
// point, then lampUpdate. A run stops at the first error, at state 5, or after maxMeasurements
// rounds.
template <typename Plant>
LampRun runLamp(Plant plant, int maxMeasurements = 10) {
    LampRun run;
    for (int n = 1; n <= maxMeasurements; ++n) {
        if ((run.result = lampPrepare(run.lamp)) != 0) return run;
        run.points.push_back(run.lamp.offPoint);
        plant(run.lamp.offPoint, &run.lamp.mean, &run.lamp.max);
        if ((run.result = lampUpdate(run.lamp)) != 0) return run;
        // State 5 is where a finished search ends in every test below.
        if (run.lamp.state == 5) break;
    }
    return run;
}

// A mean of 100 at 256 sets the target to 100 - 48 = 52, so the second point is 256 x 52 / 100 =
// 133. Interpolating between the two references toward a target of 170 gives 256 + 70 x 123 / 48 =
// 435. A max of 200 counts as unclipped, so the search ends there.
TEST(LampSearch, WorkedExample) {
    // 256 -> 100, 133 -> 52, then 435, no clipping: done at 435 (0, 23, 1, 179).
    LampRun run = runLamp([](uint16_t point, uint8_t *mean, uint8_t *max) {
        *mean = point == 256 ? 100 : point == 133 ? 52 : 170;
        *max = 200;
    });
    EXPECT_EQ(0, run.result);
    EXPECT_EQ((std::vector<uint16_t>{256, 133, 435}), run.points);
    EXPECT_EQ(5, run.lamp.state);
    EXPECT_EQ(435, run.lamp.offPoint);
    // 435 splits into a high byte of 1 and a low byte of 179, since 435 = 256 + 179.
    EXPECT_EQ(1, run.lamp.offPoint >> 8);
    EXPECT_EQ(179, run.lamp.offPoint & 0xFF);
}

// These cases pin the first-measurement bands. A mean of 21 or less raises the point by 1280. A
// mean from 22 to 96 aims at mean + 48, and one from 97 to 185 at mean - 48. Above 185, the
// distance down to 35 is halved.
TEST(LampSearch, FirstMeasurementBoundsAndSecondReference) {
    struct Case {
        const char *name;
        uint8_t firstMean;
        uint16_t secondPoint;  // where the second measurement is made
    } cases[] = {
        {"21 raises by 1280", 21, 256 + 1280},
        {"22 is the first reference", 22, 256 * 70 / 22},
        {"96 goes up by 48", 96, 256 * 144 / 96},
        {"97 goes down by 48", 97, 256 * 49 / 97},
        {"185 is the first reference", 185, 256 * 137 / 185},
        {"186 halves", 186, (256 - 35) / 2 + 35},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LampChannel lamp;
        ASSERT_EQ(0, lampPrepare(lamp));
        lamp.mean = c.firstMean;
        // A max of 0 keeps clipping out of the choice of the second point.
        lamp.max = 0;
        ASSERT_EQ(0, lampUpdate(lamp));
        ASSERT_EQ(0, lampPrepare(lamp));
        EXPECT_EQ(c.secondPoint, lamp.offPoint);
    }
}

// A dead lamp climbs 256, 1536, ..., 7936 and is then capped at 8192 for the remaining rounds. It
// stays in state 1 and never returns an error.
TEST(LampSearch, LimitsAndFailures) {
    // A dead lamp: raised by 1280 up to 8192 and kept there; ten measurements, no failure.
    LampRun dark = runLamp([](uint16_t, uint8_t *mean, uint8_t *max) { *mean = 0; *max = 0; });
    EXPECT_EQ(0, dark.result);
    EXPECT_EQ(10u, dark.points.size());
    EXPECT_EQ(8192, dark.points.back());
    EXPECT_EQ(1, dark.lamp.state);

    // Always too bright: halving reaches 48 or less -> 251.
    LampRun bright = runLamp([](uint16_t, uint8_t *mean, uint8_t *max) { *mean = 250; *max = 255; });
    EXPECT_EQ(ERR_LAMP_ADJUST, bright.result);
    // Each halving goes (point - 35) / 2 + 35, so 256 becomes 145, then 90, then 62. The next
    // value, 48, is the one that fails.
    EXPECT_EQ((std::vector<uint16_t>{256, 145, 90, 62}), bright.points);

    // Two references with the same mean cannot be interpolated -> 251.
    LampRun flat = runLamp([](uint16_t, uint8_t *mean, uint8_t *max) { *mean = 100; *max = 120; });
    // Means of 100 at both 256 and 133 leave a zero slope, which cannot be interpolated.
    EXPECT_EQ(ERR_LAMP_ADJUST, flat.result);

    // Interpolation clamps to 0 .. 16383.
    for (int sign : {-1, 1}) {
        LampChannel lamp;
        lamp.state = 3;
        lamp.offA = 1000;
        lamp.meanA = 100;
        lamp.offB = static_cast<uint16_t>(1000 + sign * 10);
        lamp.meanB = 101;
        ASSERT_EQ(0, lampPrepare(lamp));
        EXPECT_EQ(sign > 0 ? 1700 : 300, lamp.offPoint);
        // The state is set back to 3 so that the second prepare interpolates again from the same
        // references.
        lamp.state = 3;
        lamp.offB = static_cast<uint16_t>(1000 + sign * 500);
        ASSERT_EQ(0, lampPrepare(lamp));
        EXPECT_EQ(sign > 0 ? 16383 : 0, lamp.offPoint);
    }
}

// A mean of 64 at 256 gives a target of 112, so the next point is 448, reading 112. Interpolation
// to 170 gives 680, which clips. The target drops to 160 and the point to 640, where the max is
// 200 and the search ends.
TEST(LampSearch, ClippingLowersTheTargetAndInterpolatesAgain) {
    // mean = point / 4, clipped while the point is above 640 (mean 160).
    LampRun run = runLamp([](uint16_t point, uint8_t *mean, uint8_t *max) {
        *mean = static_cast<uint8_t>(std::min(point / 4, 255));
        *max = point > 640 ? 250 : 200;
    });
    EXPECT_EQ(0, run.result);
    // 256 -> 64; 256 x 112 / 64 = 448 -> 112; 170: 680 clipped; 160: 640 done.
    EXPECT_EQ((std::vector<uint16_t>{256, 448, 680, 640}), run.points);
    EXPECT_EQ(160, run.lamp.lampTarget);
    EXPECT_EQ(5, run.lamp.state);

    LampRun twice = runLamp([](uint16_t point, uint8_t *mean, uint8_t *max) {
        *mean = static_cast<uint8_t>(std::min(point / 4, 255));
        *max = point > 600 ? 250 : 200;
    });
    // With clipping above 600, 640 clips too, so the target falls by another 10 to 150 at point
    // 600.
    EXPECT_EQ(150, twice.lamp.lampTarget);
    EXPECT_EQ(600, twice.points.back());
}

// A colour capture line of the strip search: 7653 bytes, every third byte
// from the second is looked at.
TEST(FindWhiteStrip, FirstLineWithFewerThanFiveDarkBytes) {
    // Each line holds 3 x 2550 + 3 bytes, and pixel j is judged by byte 3j + 1.
    constexpr uint32_t lineBytes = 7653, pixels = 2550;
    struct Case {
        const char *name;
        std::vector<int> darkPerLine;  // dark looked-at bytes in lines 0, 1, ...
        int result;
        uint16_t stripOffset;
    } cases[] = {
        {"no lines", {}, ERR_STRIP_NOT_FOUND, 0},
        {"first line bright", {0, 0}, 0, 4},
        {"4 dark bytes is bright", {2550, 5, 4}, 0, 12},
        {"5 dark bytes is not", {5, 5, 5}, ERR_STRIP_NOT_FOUND, 0},
        {"line 18", std::vector<int>(18, 2550), ERR_STRIP_NOT_FOUND, 0},
    };
    cases[4].darkPerLine.push_back(0);
    cases[4].result = 0;
    cases[4].stripOffset = 76;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer always holds at least one line, so the "no lines" case still passes a valid
        // pointer.
        std::vector<uint8_t> data(std::max<size_t>(1, c.darkPerLine.size()) * lineBytes, 200);
        for (size_t i = 0; i < c.darkPerLine.size(); ++i) {
            // Dark bytes that are not looked at change nothing.
            data[i * lineBytes] = 0;
            data[i * lineBytes + 2] = 0;
            // The value 79 counts as dark, while the background of 200 counts as bright.
            for (int j = 0; j < c.darkPerLine[i]; ++j) data[i * lineBytes + 3 * j + 1] = 79;
        }
        // Both fields are reset so that a value left by an earlier case cannot pass for a result.
        shared().scan.stripOffset = 0;
        shared().scan.originY = 0;
        EXPECT_EQ(c.result, findWhiteStrip(data.data(), pixels, lineBytes, uint32_t(c.darkPerLine.size())));
        EXPECT_EQ(c.stripOffset, shared().scan.stripOffset);
        // When the strip is found, originY is stripOffset + 230. Otherwise both fields keep the 0
        // set above.
        EXPECT_EQ(c.stripOffset ? c.stripOffset + 230 : 0, shared().scan.originY);
    }
}

// 16-bit capture words, high byte first, level in bits 11..2.
std::vector<uint8_t> captureOf(const std::vector<std::vector<uint16_t>> &lines) {
    std::vector<uint8_t> out;
    for (const auto &line : lines)
        for (uint16_t level : line) {
            // Setting the two low bits checks that the averaging ignores them and uses only bits
            // 11..2.
            const uint16_t word = static_cast<uint16_t>(level << 2 | 3);  // low bits are noise
            out.push_back(static_cast<uint8_t>(word >> 8));
            out.push_back(static_cast<uint8_t>(word));
        }
    return out;
}

// The averages are read back as native 16-bit words, one per position, at the front of the buffer.
uint16_t levelAt(const std::vector<uint8_t> &buffer, size_t k) {
    uint16_t value;
    std::memcpy(&value, buffer.data() + 2 * k, 2);
    return value;
}

// Dark averaging sorts fifteen samples and keeps the 3rd to the 10th. For 0..14 that is 2..9,
// whose sum of 44 divided by 8 truncates to 5. White averaging takes the mean of the ten largest,
// truncated, so (1023 + 1022 + 8) / 10 gives 205.
TEST(ReferenceAveraging, TrimmedMeansPerPosition) {
    struct Case {
        const char *name;
        bool dark;
        std::vector<uint16_t> samples;  // one position, one sample per line
        uint16_t expected;
    } cases[] = {
        {"dark drops 2 smallest and 5 largest", true, {9, 1, 0, 1, 9, 1, 1, 9, 1, 0, 1, 9, 1, 1, 9}, 1},
        {"dark 3rd to 10th", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, (2 + 9) * 8 / 2 / 8},
        {"white ten largest", false, {0, 0, 0, 0, 0, 0, 0, 0, 800, 800, 800, 800, 800, 800, 800, 800, 800, 800}, 800},
        {"white truncates", false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1023, 1022}, (1023 + 1022 + 8) / 10},
        {"one line", true, {517}, 517},
        {"one white line", false, {1000}, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Three positions: the case at 1, constants around it that must stay apart.
        std::vector<std::vector<uint16_t>> lines;
        // The neighbours 5 and 1000 would shift if positions were mixed up during sorting or
        // averaging.
        for (uint16_t s : c.samples) lines.push_back({5, s, 1000});
        std::vector<uint8_t> buffer = captureOf(lines);
        const uint32_t n = static_cast<uint32_t>(c.samples.size());
        if (c.dark) averageDarkLines(buffer.data(), n, 3);
        else averageWhiteLines(buffer.data(), n, 3);
        EXPECT_EQ(5, levelAt(buffer, 0));
        EXPECT_EQ(c.expected, levelAt(buffer, 1));
        EXPECT_EQ(1000, levelAt(buffer, 2));
    }
}

// A white minimum of 683 or more gives unit 2048, from 512 to 682 gives 1024, and below 512 gives
// 512. Each step down in unit raises the scale by one.
TEST(ShadingTables, CoefficientScales) {
    struct Case {
        uint16_t whiteMinimum;
        uint32_t unit;
        uint8_t scale;
    } cases[] = {{1023, 2048, 24}, {683, 2048, 24}, {682, 1024, 25}, {512, 1024, 25},
                 {511, 512, 26},   {1, 512, 26}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.whiteMinimum);
        uint32_t unit = 0;
        uint8_t scale = 0;
        coefficientScaleFor(c.whiteMinimum, &unit, &scale);
        EXPECT_EQ(c.unit, unit);
        EXPECT_EQ(c.scale, scale);
    }
}

// An entry is dark x 1024 plus (1023 - white) x unit / white, truncated and capped at 1023. Dark
// is capped at 63. For example, 323 x 1024 / 700 = 472.5 stores as 472.
TEST(ShadingTables, Entries) {
    struct Case {
        uint16_t white, dark;
        uint32_t unit;
        uint16_t expected;
    } cases[] = {
        {900, 0, 2048, 279},             // (1023 - 900) x 2048 / 900
        {1023, 0, 2048, 0},
        {100, 0, 512, 1023},             // 4725 stored as 1023
        {700, 10, 1024, 10 * 1024 + 472},
        {900, 63, 2048, 63 * 1024 + 279},
        {900, 64, 2048, 63 * 1024 + 279},  // dark above 63 stored as 63
        {900, 900, 2048, 63 * 1024 + 279},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.white << " " << c.dark << " " << c.unit);
        EXPECT_EQ(c.expected, shadingEntry(c.white, c.dark, c.unit));
    }
}

TEST(PresetCalibrationRegisters, ScanColumnOfEachResolution) {
    const uint8_t specific[] = {8, 9, 70, 71, 72, 73, 74, 75, 78, 79, 82, 83};
    const uint8_t at300[] = {4, 26, 4, 26, 1, 4, 1, 115, 87, 2, 33, 132};
    const uint8_t at600[] = {8, 24, 8, 53, 0, 156, 1, 110, 80, 2, 0, 116};
    const uint8_t common[][2] = {{30, 0},  {31, 75},  {34, 0},  {35, 75},  {36, 20},  {37, 55}, {38, 21},
                                 {41, 2},  {44, 3},   {45, 255}, {46, 0},  {47, 1},   {48, 3},  {49, 255},
                                 {50, 0},  {51, 1},   {52, 3},  {53, 255}, {54, 0},   {55, 1},  {56, 0},
                                 {57, 0},  {58, 0},   {59, 1},  {60, 1},   {61, 1},   {62, 0},  {80, 40},
                                 {87, 31}};
    struct Case {
        uint16_t resolution;
        const uint8_t *values;  // null: the specific registers keep their values
    } cases[] = {{300, at300}, {600, at600}, {150, nullptr}, {0, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resolution);
        // The save list is rebuilt and filled with sentinels in every case, so any register the
        // preset writes shows up.
        buildRegisterSaveList();
        for (SaveListEntry &entry : shared().saveList.entries) {
            entry.scanValue = 0xEE;
            entry.idleValue = 0xDD;
        }
        shared().scan.opticalResolution = 123;
        shared().scan.colourMode = 2;
        presetCalibrationRegisters(c.resolution);
        EXPECT_EQ(4, shared().scan.colourMode);
        // Only 300 and 600 set opticalResolution. The other resolutions leave the sentinel 123 in
        // place.
        EXPECT_EQ(c.values ? c.resolution : 123, shared().scan.opticalResolution);
        for (size_t i = 0; i < sizeof specific; ++i)
            EXPECT_EQ(c.values ? c.values[i] : 0xEE, scanValueOf(specific[i])) << int(specific[i]);
        // The common registers are written for every resolution, including 150 and 0.
        for (const auto &pair : common) EXPECT_EQ(pair[1], scanValueOf(pair[0])) << int(pair[0]);
        for (const SaveListEntry &entry : shared().saveList.entries) EXPECT_EQ(0xDD, entry.idleValue);
    }
}

TEST(CalibrationRecords, SelectionAndStatus) {
    CalibrationRecord *area = shared().calibrationArea;
    // Speed code 4 selects the first record, and any other code seen here selects the second.
    EXPECT_EQ(&area[0], &recordForSpeedCode(4));
    EXPECT_EQ(&area[1], &recordForSpeedCode(8));
    EXPECT_EQ(&area[1], &recordForSpeedCode(5));
    EXPECT_EQ(&area[1], &recordForSpeedCode(0));

    struct Case {
        uint8_t code4, code8, status;
    } cases[] = {{0, 0, 1}, {4, 0, 1}, {0, 8, 1}, {4, 8, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.code4) << " " << int(c.code8));
        area[0].calibratedCode = c.code4;
        area[1].calibratedCode = c.code8;
        // The sentinel 77 shows that a successful call leaves lastError alone.
        process().lastError = 77;
        uint8_t status = 0xAA;
        EXPECT_EQ(1, GetCalibrationStatus(&status));
        EXPECT_EQ(c.status, status);
        status = 0xAA;
        EXPECT_EQ(1, _GetCalibrationStatus(&status));
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(77u, process().lastError);  // untouched
    }
    process().lastError = 0;
    // A null pointer makes the call return 0 and record ERR_BAD_PARAMETERS.
    EXPECT_EQ(0, GetCalibrationStatus(nullptr));
    EXPECT_EQ(static_cast<uint32_t>(ERR_BAD_PARAMETERS), process().lastError);
    // Both records are cleared so that later tests start uncalibrated.
    area[0].calibratedCode = area[1].calibratedCode = 0;
}

}  // namespace
