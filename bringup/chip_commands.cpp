// Chip commands through register 7, the carriage moves that watch the home
// sensor (register 2 bit 1), and writing one column of the register save
// list to the chip.
#include "bringup/chip_commands.h"

#include "api/shared_state.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/tick_clock.h"

namespace {

constexpr uint32_t RESET_SETTLE_MS = 50;
constexpr uint32_t MOVE_PAUSE_MS = 200;
constexpr uint32_t HOME_SETTLE_MS = 50;

// Reads the status register; *home tells whether the carriage is at home.
int readHome(bool *home) {
    uint8_t status = 0;
    if (int error = readRegister(REG_STATUS, &status)) return error;
    *home = (status & STATUS_HOME) != 0;
    return 0;
}

// Polls the home sensor back to back until it reads `wanted` or the device
// wait limit has passed since the first read. 0, 155 or 176.
int waitHome(bool wanted) {
    uint32_t start = tickCount();
    for (;;) {
        bool home = false;
        if (int error = readHome(&home)) return error;
        if (home == wanted) return 0;
        if (tickCount() - start >= DEVICE_WAIT_LIMIT_MS) return ERR_HOME_TIMEOUT;
    }
}

// Writes one column of the save list, in list order. A list that was never
// built has no terminator and nothing in it is a register number: it writes
// nothing (the front end initialises the scanner before anything that
// applies a column). The walk never goes past the 41 entries.
int applyColumn(bool scanColumn) {
    const RegisterSaveList &list = shared().saveList;
    if (!saveListBuilt(list)) return 0;
    for (int i = 0; i < SAVE_LIST_LENGTH; ++i) {
        const SaveListEntry &entry = list.entries[i];
        if (entry.reg == SAVE_LIST_END) break;
        uint8_t value = scanColumn ? entry.scanValue : entry.idleValue;
        if (int error = writeRegister(entry.reg, value)) return error;
    }
    return 0;
}

}  // namespace

int resetChip() {
    if (int error = writeRegister(REG_COMMAND, CMD_RESET)) return error;
    if (int error = writeRegister(REG_COMMAND, CMD_STOP)) return error;
    delayMs(RESET_SETTLE_MS);
    return 0;
}

int startReturnHome() {
    bool home = false;
    if (int error = readHome(&home)) return error;
    if (home) return 0;
    delayMs(MOVE_PAUSE_MS);
    if (int error = writeRegister(REG_COMMAND, CMD_RETURN_HOME)) return error;
    delayMs(MOVE_PAUSE_MS);
    return 0;
}

int returnHome() {
    bool home = false;
    if (int error = readHome(&home)) return error;
    if (home) return 0;
    if (int error = writeRegister(REG_COMMAND, CMD_RETURN_HOME)) return error;
    delayMs(MOVE_PAUSE_MS);
    if (int error = waitHome(true)) return error;
    delayMs(MOVE_PAUSE_MS);
    return 0;
}

int leaveHome() {
    // The carriage may still be on its way home from an earlier move.
    if (int error = waitHome(true)) return error;
    delayMs(HOME_SETTLE_MS);
    if (int error = writeRegister(REG_COMMAND, CMD_LEAVE_HOME)) return error;
    delayMs(MOVE_PAUSE_MS);
    if (int error = waitHome(false)) return error;
    delayMs(MOVE_PAUSE_MS);
    return 0;
}

int applyScanRegisters() {
    return applyColumn(true);
}

int applyIdleRegisters() {
    return applyColumn(false);
}
