// The two stored colour records, the query that tells a front end whether
// calibration is needed, and access to the register save list by register
// number for the calibration steps (they fill the idle column, the working
// set of their own measurements).
#include "api/shared_state.h"
#include "bringup/register_image.h"
#include "calibration/calibration.h"
#include "do418z.h"
#include "setup/scan_setup.h"

namespace {

SaveListEntry *entryOf(uint8_t reg) {
    return saveListEntry(shared().saveList, reg);
}

}  // namespace

bool calibratingColour() {
    return shared().scan.colourMode == COLOUR_MODE;
}

CalibrationRecord &recordForSpeedCode(uint16_t speedCode) {
    return shared().calibrationArea[speedCode == SPEED_CODE_300 ? 0 : 1];
}

uint8_t scanValueOf(uint8_t reg) {
    const SaveListEntry *entry = entryOf(reg);
    return entry ? entry->scanValue : 0;
}

uint8_t idleValueOf(uint8_t reg) {
    const SaveListEntry *entry = entryOf(reg);
    return entry ? entry->idleValue : 0;
}

void setIdleValue(uint8_t reg, uint8_t value) {
    if (SaveListEntry *entry = entryOf(reg)) entry->idleValue = value;
}

void setBothValues(uint8_t reg, uint8_t value) {
    if (SaveListEntry *entry = entryOf(reg)) {
        entry->scanValue = value;
        entry->idleValue = value;
    }
}

void setIdlePair(uint8_t high, uint16_t value) {
    setIdleValue(high, static_cast<uint8_t>(value >> 8));
    setIdleValue(static_cast<uint8_t>(high + 1), static_cast<uint8_t>(value & 0xFF));
}

// Reads the two codes without a lock: they change only under busyCount, and
// a reader that races a calibration sees either the old or the new code.
extern "C" int32_t GetCalibrationStatus(uint8_t *status) {
    if (status == nullptr) {
        process().lastError = ERR_BAD_PARAMETERS;
        return 0;
    }
    const CalibrationRecord *records = shared().calibrationArea;
    *status = records[0].calibratedCode != 0 && records[1].calibratedCode != 0 ? 0 : 1;
    return 1;
}

extern "C" int32_t _GetCalibrationStatus(uint8_t *status) {
    return GetCalibrationStatus(status);
}
