// Power-on and wake-up programming of the chip: loading and verifying the
// register image, the initialised marker in register 105, the lamp-off
// pattern, the reset of the shared scan state and the FIFO speed probe.
#include "bringup/bringup.h"

#include <cstring>

#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/tick_clock.h"

namespace {

constexpr uint32_t LAMP_SETTLE_MS = 100;   // lamps off before the carriage moves

constexpr uint8_t REG_66 = 66;
constexpr uint8_t REG_NOT_LOADED = 40;
constexpr uint8_t FIRST_IMAGE_REGISTER = 8;
constexpr uint8_t BRINGUP_112_VALUE = 0x73;
constexpr uint8_t SHORT_LOAD_REGISTERS[] = {11, 12, 13};
constexpr uint8_t FIRST_LAMP_REGISTER = 44;
constexpr uint8_t LAMP_OFF_PATTERN[4] = {0x3F, 0xFF, 0x00, 0x01};
constexpr int LAMP_REGISTER_COUNT = 12;
constexpr uint32_t PROBE_BLOCK_BYTES = 65536;
constexpr int PROBE_BLOCKS = 3;
constexpr uint32_t PROBE_TOTAL_BYTES = PROBE_BLOCK_BYTES * PROBE_BLOCKS;
constexpr uint32_t PROBE_OVERHEAD = 20;

// Writes the image value of every listed register, then reads them all back.
// All writes come before all reads; the first mismatch is 174.
int writeAndVerify(const uint8_t *registers, int count) {
    for (int i = 0; i < count; ++i)
        if (int error = writeRegister(registers[i], RegisterImage[registers[i]])) return error;
    for (int i = 0; i < count; ++i) {
        uint8_t value = 0;
        if (int error = readRegister(registers[i], &value)) return error;
        if (value != RegisterImage[registers[i]]) return ERR_REGISTER_VERIFY;
    }
    return 0;
}

}  // namespace

int clearRegister66Bit0() {
    RegisterImage[REG_66] &= static_cast<uint8_t>(~0x01);
    return writeRegister(REG_66, RegisterImage[REG_66]);
}

int loadRegisterImage() {
    // Registers 0..7 are the chip's ports and command register; register 40
    // is left to the chip.
    uint8_t registers[REGISTER_IMAGE_SIZE];
    int count = 0;
    for (int reg = FIRST_IMAGE_REGISTER; reg < REGISTER_IMAGE_SIZE; ++reg)
        if (reg != REG_NOT_LOADED) registers[count++] = static_cast<uint8_t>(reg);
    return writeAndVerify(registers, count);
}

int loadRegisterImageShort() {
    return writeAndVerify(SHORT_LOAD_REGISTERS, static_cast<int>(sizeof SHORT_LOAD_REGISTERS));
}

int fullBringUp() {
    process().lastError = 0;
    if (int error = clearRegister66Bit0()) return error;
    if (int error = loadRegisterImage()) return error;
    if (int error = writeRegister(REG_BRINGUP_112, BRINGUP_112_VALUE)) return error;
    if (int error = switchLampsOff()) return error;
    // Home, away and home again: the carriage proves it can move both ways
    // before anything relies on its position.
    if (int error = startReturnHome()) return error;
    if (int error = leaveHome()) return error;
    if (int error = startReturnHome()) return error;
    return testMemory();
}

int shortBringUp() {
    process().lastError = 0;
    if (int error = clearRegister66Bit0()) return error;
    if (int error = loadRegisterImageShort()) return error;
    return writeRegister(REG_BRINGUP_112, BRINGUP_112_VALUE);
}

int isChipCold(uint32_t *cold) {
    uint8_t value = 0;
    if (int error = readRegister(REG_INIT_MARKER, &value)) return error;
    *cold = (value & INIT_MARKER_BIT) ? 0 : 1;
    return 0;
}

int markChipInitialised() {
    uint8_t value = 0;
    if (int error = readRegister(REG_INIT_MARKER, &value)) return error;
    if (value & INIT_MARKER_BIT) return 0;
    return writeRegister(REG_INIT_MARKER, static_cast<uint8_t>(value | INIT_MARKER_BIT));
}

int bringUpWarmOrCold() {
    if (int error = wakeScanner()) return error;
    if (int error = shortBringUp()) return error;
    uint32_t cold = 1;
    if (int error = isChipCold(&cold)) return error;
    if (cold) {
        if (int error = fullBringUp()) return error;
        return markChipInitialised();
    }
    return returnHome();
}

int parkAfterScan() {
    uint8_t control = 0;
    if (int error = readRegister(REG_SCAN_CONTROL, &control)) return error;
    if (int error = writeRegister(REG_SCAN_CONTROL, static_cast<uint8_t>(control | SCAN_IDLE_BIT))) return error;
    if (int error = writeRegister(REG_SCAN_KIND, SCAN_KIND_IDLE)) return error;
    if (int error = switchLampsOff()) return error;
    delayMs(LAMP_SETTLE_MS);
    return writeRegister(REG_COMMAND, CMD_RETURN_HOME);
}

int switchLampsOff() {
    for (int i = 0; i < LAMP_REGISTER_COUNT; ++i) {
        uint8_t reg = static_cast<uint8_t>(FIRST_LAMP_REGISTER + i);
        if (int error = writeRegister(reg, LAMP_OFF_PATTERN[i % 4])) return error;
    }
    return 0;
}

void resetSharedScanState() {
    SharedState &state = shared();
    std::memset(&state.scan, 0, sizeof state.scan);
    std::memset(state.gammaTables, 0, sizeof state.gammaTables);
    std::memset(state.abilityRecordCopy, 0, sizeof state.abilityRecordCopy);
    state.scan.initialisedStamp = INITIALISED_STAMP;
    state.scan.originX = static_cast<uint16_t>(RegisterImage[30] * 256 + RegisterImage[31]);
    state.scan.originY = 0;
    std::memcpy(state.registerShadow, RegisterImage, sizeof state.registerShadow);
    for (auto &table : state.gammaTables)
        for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
    buildRegisterSaveList();
    // Both colour records count as not calibrated from here on.
    state.calibrationArea[0].calibratedCode = 0;
    state.calibrationArea[1].calibratedCode = 0;
}

uint32_t fifoSpeedFromElapsed(uint32_t elapsedMs) {
    // A real device cannot move 196608 bytes within one tick; a reading of 0
    // (a coarse or replaced clock) counts as 1 ms rather than dividing by 0.
    if (elapsedMs == 0) elapsedMs = 1;
    uint32_t perMs = PROBE_TOTAL_BYTES / elapsedMs;
    // Below 620 the rate minus the overhead is under the floor (and for
    // fewer than 20 bytes per ms it would not even be positive).
    if (perMs < MIN_FIFO_SPEED + PROBE_OVERHEAD) return MIN_FIFO_SPEED;
    return perMs - PROBE_OVERHEAD;
}

int probeFifoSpeed() {
    void *buffer = allocBuffer(PROBE_BLOCK_BYTES);
    if (buffer == nullptr) return ERR_NO_MEMORY;
    uint32_t start = tickCount();
    for (int block = 0; block < PROBE_BLOCKS; ++block) {
        // The fill level is read as the scan path reads it, but the probe
        // streams a whole block whatever it says: the chip pads an underrun.
        uint8_t level = 0;
        int error = readRegister(REG_FIFO_LEVEL, &level);
        if (error == 0) error = readRegisterStream(PROBE_BLOCK_BYTES, buffer, REG_FIFO_DATA);
        if (error) {
            freeBuffer(buffer);
            return error;
        }
    }
    uint32_t elapsed = tickCount() - start;
    shared().scan.fifoSpeed = fifoSpeedFromElapsed(elapsed);
    freeBuffer(buffer);
    return 0;
}
