// Calibration: the stored colour records, the measurements that set lamp
// timing, analog offsets and per-pixel shading, and the driver that decides
// when to measure and when a stored record is applied instead.
#pragma once
#include <cstdint>

#include "api/shared_state.h"

// ---- records and the save list (calibration_records.cpp) -------------------

constexpr uint8_t SPEED_CODE_300 = 4;
constexpr uint8_t SPEED_CODE_600 = 8;
constexpr uint8_t FIRST_RECORD_REGISTER = 44;  // registerValues[0]
constexpr int RECORD_REGISTER_COUNT = 19;      // registers 44..62
constexpr uint32_t SHADING_PIXELS = 5104;      // entries of one shading table
constexpr uint32_t SHADING_TABLE_BYTES = 2 * SHADING_PIXELS;  // 10208, loaded and stored
constexpr uint32_t SHADING_TABLE_BUFFER = 10218;              // one table's room

// calibration4 for speed code 4, calibration8 for every other value.
CalibrationRecord &recordForSpeedCode(uint16_t speedCode);
// True while the scan being calibrated is a colour scan (three planes).
bool calibratingColour();

// The save list by register number. A register the list does not hold (or a
// list never built) reads 0 and is not written.
uint8_t scanValueOf(uint8_t reg);
uint8_t idleValueOf(uint8_t reg);
void setIdleValue(uint8_t reg, uint8_t value);
void setBothValues(uint8_t reg, uint8_t value);
// A 16-bit value into the idle column of a register pair, high byte first.
void setIdlePair(uint8_t high, uint16_t value);

// ---- lamp timing, offsets, white strip (offset_lamp.cpp) --------------------

constexpr uint16_t LAMP_ON_POINT = 23;
constexpr uint16_t LAMP_START_OFF_POINT = 256;
constexpr uint16_t LAMP_TARGET = 170;
constexpr uint16_t LAMP_POINT_LIMIT = 16383;
constexpr uint8_t NEGATIVE_OFFSET = 0x20;

// Bytes of one 8-bit measurement line and the samples L of each channel at
// opticalResolution in the current colourMode.
uint32_t measurementLineBytes();
uint32_t measurementSamples();

// One measurement scan of `bytes` bytes into buffer. 0 or an error code.
int captureLines(void *buffer, uint32_t bytes);
// The idle column for unlit and for lit measurements, written to the chip.
int setDarkRegisters();
int setLightRegisters();
// Moves the carriage to `position` (1/1200 inch from home) and puts back
// the ten registers the move used.
int advanceCarriage(uint16_t position);
int adjustOffsets();
// Clears bit 4 of register 69 for a measurement; *saved: its former value,
// to write back after. 0 or 155.
int clearUnlitBit(uint8_t *saved);
int adjustLampTiming();
int initialCalibration();
// Finds the first bright line of a colour capture; sets stripOffset and
// originY. 0 or 177.
int findWhiteStrip(const uint8_t *data, uint32_t pixels, uint32_t lineBytes, uint32_t lines);

// Sign-magnitude offset v (bit 5 negative) plus k, at most +31.
uint8_t stepOffset(uint8_t v, uint8_t k);

// One channel of the offset search: what step s (0..5) with current bit
// `bit` does to the channel's offset after a capture whose darkest sample
// was `minimum`. `negative` is the search direction, fixed at step 0.
void offsetSearchStep(int step, uint8_t bit, uint8_t minimum, uint8_t *offset, bool *negative);

// One channel of the lamp search.
struct LampChannel {
    uint8_t state = 1;  // 1 coarse, 2 second reference due, 3 interpolation due, 4 clip check, 5 done
    uint16_t offPoint = LAMP_START_OFF_POINT;
    uint16_t offA = 0, offB = 0;
    uint8_t meanA = 0, meanB = 0;
    uint16_t lampTarget = LAMP_TARGET;
    uint8_t mean = 0, max = 0;
};
// Before a measurement: sets offPoint for it. 0 or 251.
int lampPrepare(LampChannel &channel);
// After a measurement (mean and max filled in). 0 or 251.
int lampUpdate(LampChannel &channel);

// ---- shading (shading.cpp) ---------------------------------------------------

constexpr uint32_t DARK_LINES = 15;
constexpr uint32_t WHITE_LINES = 18;
constexpr uint32_t CAPTURE_PLANE_SAMPLES = SHADING_PIXELS + 1;  // 5105 words a plane

// Samples of one 16-bit capture line in the current colourMode (15315 or 5105).
uint32_t captureLineSamples();

// Per-position trimmed means of `lines` captured 16-bit lines (words high
// byte first; the level is bits 11..2) of `samples` words each; the results
// replace the first line, as host-order levels.
void averageDarkLines(uint8_t *buffer, uint32_t lines, uint32_t samples);
void averageWhiteLines(uint8_t *buffer, uint32_t lines, uint32_t samples);

// The coefficient unit and register 62 scale for the darkest white level
// (non-zero).
void coefficientScaleFor(uint16_t whiteMinimum, uint32_t *unit, uint8_t *scale);
// One table entry: dark level in bits 15..10, gain coefficient below.
uint16_t shadingEntry(uint16_t white, uint16_t dark, uint32_t unit);

int captureDarkReference(uint16_t *darkReference);
int captureWhiteReference(const uint16_t *darkReference);
int uploadDarkTables(const uint16_t *darkReference);
// white and darkReference: CAPTURE_PLANE_SAMPLES levels per channel.
int buildShadingTables(const uint16_t *white, const uint16_t *darkReference);
int uploadStoredShading(const CalibrationRecord &record);

// ---- driver (calibration_driver.cpp) ---------------------------------------

// Before every scan: applies the stored record of the scan's speed code, or
// measures. 0 or an error code.
int ensureCalibration();
int runCalibration();
void presetCalibrationRegisters(uint16_t resolution);
