// The register half of a scan setup: line timing, speed code, speed period
// and buffer blocks, computed from the register shadow and the geometry, and
// the scan column of the register save list they are written into.
#pragma once
#include <cstdint>

struct LineTiming {
    uint16_t stepPeriod;
    uint16_t stepPhase;
    uint16_t linePeriod;
};

// Pure computations on shared().registerShadow and shared().scan.colourMode.
// None of them divides by zero, whatever the shadow holds.
void computeLineTiming(uint32_t resolution, uint16_t *stepPeriod, uint16_t *stepPhase,
                       uint16_t *linePeriod);
uint16_t computeSpeedCode(uint32_t resolution, uint32_t minimum, uint16_t stepPeriod,
                          uint16_t linePeriod);
uint16_t computeSpeedPeriod();
uint8_t bufferBlocks(uint32_t lineBytes, uint32_t rawTotalBytes);

// The transfer bound Z of the speed code: twice the time the host needs for
// one inch of raw data at the FIFO rate, in step periods, plus one, kept
// within 5..65. 0 when stepPeriod is too small to divide by.
uint32_t transferBound(uint32_t lineBytes, uint32_t opticalClass, uint32_t motorClass,
                       uint16_t stepPeriod, uint32_t fifoSpeed);
// The mode rules applied to the bound from computeSpeedCode.
uint16_t speedCodeForMode(uint16_t code, uint16_t colourMode, uint32_t opticalClass,
                          uint32_t motorClass);

// Register 9's class code of an optical class (600 -> 0 ... 75 -> 6).
uint8_t opticalClassCode(uint32_t opticalClass);

// The scan column of the save list, by register number. A register that is
// not in the list (or a list never built) is neither written nor found.
bool setScanValue(uint8_t reg, uint8_t value);
bool findScanValue(uint8_t reg, uint8_t *value);

// What the register half takes from the geometry.
struct ScanProgramInput {
    uint16_t colourMode;
    uint16_t depth;
    uint32_t opticalClass;
    uint32_t motorClass;
    bool previewScan;
    uint16_t windowStart;
    uint16_t windowEnd;
    uint16_t rawBytesPerLine;
    uint32_t rawTotalBytes;
};

// Register 9 (as soon as the classes are known) and registers 74, 75 (the
// start position, in 1/1200 inch); only the save list is touched.
void setClassRegister(uint32_t opticalClass, uint16_t depth);
void setStartRegisters(uint16_t startPosition);

// Everything after the start position: window, register 38 (written to the
// chip at once), lamp groups, offsets, buffer blocks, line timing, speed code
// and speed period. Sets shadingBank. 0, the code of the failed write of
// register 38, or 151 when the register shadow gives a zero timing divisor
// (a shared block never initialised).
int writeScanProgram(const ScanProgramInput &input);
