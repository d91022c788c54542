// The calibration driver: DoCalibration (both colour records), the check
// every scan start makes (apply a stored record or measure), the fixed
// sequence of one calibration run, and the scan-column preset of the two
// colour calibrations.
#include <cstring>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "calibration/calibration.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"

namespace {

constexpr uint16_t STRIP_MARGIN = 20;   // lit measurements 20/1200 inch into the strip
constexpr uint32_t SETTLE_MS = 100;

// The identity tone table in every bank the calibration reads through.
int loadIdentityTables() {
    uint8_t identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    if (!calibratingColour()) return uploadTable(identity, 2);
    for (uint8_t bank = 0; bank < 3; ++bank)
        if (int error = uploadTable(identity, bank)) return error;
    return 0;
}

// Steps 6 to 13 of a run: the dark reference buffer lives through them.
int measureWithDarkReference(uint8_t r69) {
    const uint32_t bytes = captureLineSamples() * sizeof(uint16_t);
    auto *darkReference = static_cast<uint16_t *>(allocBuffer(bytes));
    if (darkReference == nullptr) return ERR_NO_MEMORY;
    int result = captureDarkReference(darkReference);
    if (result == 0) result = writeRegister(REG_UNLIT_CONTROL, r69);
    if (result == 0) result = setLightRegisters();
    if (result == 0) result = advanceCarriage(static_cast<uint16_t>(shared().scan.stripOffset + STRIP_MARGIN));
    if (result == 0) result = adjustLampTiming();
    if (result == 0) result = captureWhiteReference(darkReference);
    if (result == 0) {
        delayMs(SETTLE_MS);
        result = startReturnHome();
    }
    freeBuffer(darkReference);
    return result;
}

struct Resolution {
    uint16_t dpi;
    uint8_t values[15][2];
};

const Resolution PRESETS[2] = {
    {300, {{8, 4}, {9, 26}, {70, 4}, {71, 26}, {72, 1}, {73, 4}, {74, 1}, {75, 115},
           {78, 87}, {79, 2}, {82, 33}, {83, 132}}},
    {600, {{8, 8}, {9, 24}, {70, 8}, {71, 53}, {72, 0}, {73, 156}, {74, 1}, {75, 110},
           {78, 80}, {79, 2}, {82, 0}, {83, 116}}},
};
constexpr int PRESET_COUNT = 12;

const uint8_t COMMON_PRESET[][2] = {
    {30, 0}, {31, 75}, {34, 0}, {35, 75}, {36, 20}, {37, 55}, {38, 21}, {41, 2},
    {44, 3}, {45, 255}, {46, 0}, {47, 1}, {48, 3}, {49, 255}, {50, 0}, {51, 1},
    {52, 3}, {53, 255}, {54, 0}, {55, 1}, {56, 0}, {57, 0}, {58, 0},
    {59, 1}, {60, 1}, {61, 1}, {62, 0}, {80, 40}, {87, 31},
};

// Why there is no white strip to calibrate on: the code of the
// initialisation that failed (177 only when its strip search ran and found
// nothing), or 151 when no initialisation has run since the shared block
// was made (a call out of order).
int missingStripCause() {
    const uint32_t failure = shared().initFailure;
    return failure != 0 ? static_cast<int>(failure) : ERR_BAD_PARAMETERS;
}

// DoCalibration after its guard, with busyCount held.
int calibrateBothRecords() {
    // Until an initialisation has found the white strip there is nowhere
    // to measure the white (and no register list to measure with): the
    // runs would store lamp timing and shading taken off the housing.
    if (shared().scan.stripOffset == 0 || !saveListBuilt(shared().saveList)) return missingStripCause();
    if (int error = bringUpWarmOrCold()) return error;
    if (int error = writeRegister(REG_LINE_MODE, LINE_MODE_COLOUR)) return error;
    shared().scan.colourMode = COLOUR_MODE;
    for (uint16_t dpi : {uint16_t{300}, uint16_t{600}}) {
        // Invalid from here until its run completes: a failure leaves it so.
        recordForSpeedCode(dpi == 300 ? SPEED_CODE_300 : SPEED_CODE_600).calibratedCode = 0;
        presetCalibrationRegisters(dpi);
        if (int error = ensureCalibration()) return error;
    }
    return 0;
}

}  // namespace

void presetCalibrationRegisters(uint16_t resolution) {
    shared().scan.colourMode = COLOUR_MODE;
    for (const Resolution &preset : PRESETS) {
        if (preset.dpi != resolution) continue;
        shared().scan.opticalResolution = resolution;
        for (int i = 0; i < PRESET_COUNT; ++i) setScanValue(preset.values[i][0], preset.values[i][1]);
    }
    for (const auto &pair : COMMON_PRESET) setScanValue(pair[0], pair[1]);
}

int runCalibration() {
    if (int error = loadIdentityTables()) return error;
    if (int error = leaveHome()) return error;
    uint8_t r69 = 0;
    if (int error = clearUnlitBit(&r69)) return error;
    if (int error = setDarkRegisters()) return error;
    if (int error = adjustOffsets()) return error;
    if (int error = measureWithDarkReference(r69)) return error;
    if (!calibratingColour()) return 0;

    // The record becomes valid last, once every part of it is in place.
    const uint8_t speedCode = scanValueOf(REG_SPEED_CODE);
    CalibrationRecord &record = recordForSpeedCode(speedCode);
    for (int i = 0; i < RECORD_REGISTER_COUNT; ++i)
        record.registerValues[i] = idleValueOf(static_cast<uint8_t>(FIRST_RECORD_REGISTER + i));
    record.calibratedCode = speedCode;
    return 0;
}

int ensureCalibration() {
    if (!calibratingColour()) return runCalibration();
    const uint8_t speedCode = scanValueOf(REG_SPEED_CODE);
    CalibrationRecord &record = recordForSpeedCode(speedCode);
    if (record.calibratedCode == 0) return runCalibration();
    setIdleValue(REG_SPEED_CODE, record.calibratedCode);
    for (int i = 0; i < RECORD_REGISTER_COUNT; ++i)
        setBothValues(static_cast<uint8_t>(FIRST_RECORD_REGISTER + i), record.registerValues[i]);
    return uploadStoredShading(record);
}

extern "C" int32_t DoCalibration(uint32_t, uint32_t, uint32_t) {
    if (int error = deviceAvailable()) return entryResult(error);
    if (int error = enterCalibrationGuard()) return entryResult(error);
    const uint16_t opticalResolution = shared().scan.opticalResolution;
    const uint16_t colourMode = shared().scan.colourMode;
    const int result = calibrateBothRecords();
    shared().scan.opticalResolution = opticalResolution;
    shared().scan.colourMode = colourMode;
    busyDecrement();
    return entryResult(result);
}

extern "C" int32_t _DoCalibration(uint32_t a, uint32_t b, uint32_t c) {
    return DoCalibration(a, b, c);
}
