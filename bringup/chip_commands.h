// Chip commands (register 7), the home sensor (register 2 bit 1) and the
// carriage moves built on them, and writing a column of the save list.
#pragma once
#include <cstdint>

constexpr uint8_t REG_STATUS = 2;
constexpr uint8_t STATUS_HOME = 0x02;
constexpr uint8_t REG_COMMAND = 7;
// Register 8: the speed code of the carriage's step period.
constexpr uint8_t REG_SPEED_CODE = 8;
// Register 38: how the planes of a line come (low three bits); 0x15 gives the
// three colour planes of each line.
constexpr uint8_t REG_LINE_MODE = 38;
constexpr uint8_t LINE_MODE_COLOUR = 0x15;
// Register 69: its bit 4 is cleared while the lamps are measured.
constexpr uint8_t REG_UNLIT_CONTROL = 69;
constexpr uint8_t UNLIT_BIT_CLEARED = 0xEF;
// Register 87: the sampling of a measurement (31) or of idle and scans (63).
constexpr uint8_t REG_SCAN_KIND = 87;
constexpr uint8_t SCAN_KIND_MEASURE = 31;
constexpr uint8_t SCAN_KIND_IDLE = 63;
// Register 88: bit 5 is set outside a scan and cleared just before one.
constexpr uint8_t REG_SCAN_CONTROL = 88;
constexpr uint8_t SCAN_IDLE_BIT = 0x20;
enum ChipCommand : uint8_t {
    CMD_STOP = 0,
    CMD_LEAVE_HOME = 1,
    CMD_RETURN_HOME = 2,
    CMD_SCAN = 3,
    CMD_RESET = 8,
};

// Each returns 0, 155 (register access) or 176 (home sensor timeout).
int resetChip();
int startReturnHome();
int returnHome();
int leaveHome();
int applyScanRegisters();
int applyIdleRegisters();
