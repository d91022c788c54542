// The chip program of a user scan: the scan column of the register save
// list computed from the scan geometry, with the line timing, the speed code,
// the speed period and the chip buffer size it depends on.
#include "setup/scan_registers.h"

#include <algorithm>

#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/bridge.h"
#include "setup/scan_setup.h"

namespace {

// Register number of the step offset. Its low six bits are the u term of the phase travel in
// computeLineTiming. writeScanProgram stores 0 for a preview and 40 otherwise, into both the save
// list and the shadow.
constexpr uint8_t REG_STEP_OFFSET = 80;
// Chip line buffer the buffer-block count is taken from (96 KiB).
constexpr int64_t CHIP_BUFFER_BYTES = 98304;
// Numerator shared by the step-period bound of computeSpeedCode and by computeSpeedPeriod, which
// turns a code c into 3129 / (2c + 4).
constexpr uint32_t SPEED_PERIOD_BASE = 3129;

// Two adjacent shadow registers read as one big-endian value, with shadow[high] as the upper byte:
// 0x03 and 0xE8 give 1000.
uint16_t shadowPair(const uint8_t *shadow, int high) {
    return static_cast<uint16_t>(shadow[high] << 8 | shadow[high + 1]);
}

// Bounds of the speed code from a period: q = numerator / divisor + 1, less
// 2, not below 0. A zero divisor counts as 1 (the slowest code), so a shadow
// that was never programmed cannot divide by zero.
uint32_t periodBound(uint32_t numerator, uint32_t divisor, bool capped) {
    // Worked example: numerator 3129 and divisor 124 (step period 62) give 3129 / 124 = 25, so q =
    // 26 and the bound is 24. With the cap, any q above 63 returns 63 itself, not q - 2.
    uint32_t q = numerator / std::max<uint32_t>(divisor, 1) + 1;
    if (q < 2) return 0;
    if (capped && q > 63) return 63;
    return q - 2;
}

// Writes a 16-bit value into the scan column as two registers: the upper byte at high and the
// lower byte at high + 1, the same layout shadowPair reads. A register missing from the save list
// simply stays unwritten.
void setPair(uint8_t high, uint16_t value) {
    setScanValue(high, static_cast<uint8_t>(value >> 8));
    setScanValue(static_cast<uint8_t>(high + 1), static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

// Looks the register up in the shared save list on every call. The result tells whether it was
// there; on a miss the value is dropped.
bool setScanValue(uint8_t reg, uint8_t value) {
    SaveListEntry *entry = saveListEntry(shared().saveList, reg);
    if (entry != nullptr) entry->scanValue = value;
    return entry != nullptr;
}

// On a miss *value keeps what it held, so callers preset it; computeSpeedPeriod and
// uploadToneTables start from 0.
bool findScanValue(uint8_t reg, uint8_t *value) {
    const SaveListEntry *entry = saveListEntry(shared().saveList, reg);
    if (entry != nullptr) *value = entry->scanValue;
    return entry != nullptr;
}

void computeLineTiming(uint32_t resolution, uint16_t *stepPeriod, uint16_t *stepPhase,
                       uint16_t *linePeriod) {
    const uint8_t *shadow = shared().registerShadow;

    int64_t multiplier = 1;
    // The table applies only when the low two bits of register 10 are nonzero; bits 2..3 then pick
    // 2, 3, 4 or 6, otherwise the multiplier stays 1.
    if ((shadow[10] & 0x03) != 0) {
        static const int64_t multipliers[4] = {2, 3, 4, 6};
        multiplier = multipliers[(shadow[10] >> 2) & 0x03];
    }
    const int64_t b = (shadow[13] >> 7) & 0x01;
    const int64_t p = shadow[14] & 0x0F;
    const int64_t q = shadow[14] >> 4;
    const int64_t v3 = (shadow[26] & 0x01) << 8 | shadow[27];
    const int64_t k = (shadow[26] >> 1) & 0x0F;
    const int64_t v2 = shadowPair(shadow, 30);
    const int64_t v1 = shadowPair(shadow, 32);

    int64_t lineFactor = 1;
    int64_t w = 7;
    // Mode 0 narrows w to 4; modes 1 and 5 triple the line period; every other mode keeps 1 and 7.
    // writeScanProgram's colour value 21 has low bits 5 and gets a tripled line, while its grey
    // value 20 has 4 and does not.
    switch (shadow[REG_LINE_MODE] & 0x07) {
    case 0:
        w = 4;
        break;
    case 1:
    case 5:
        lineFactor = 3;
        break;
    default:
        break;
    }
    const uint32_t u = shadow[REG_STEP_OFFSET] & 0x3F;
    const uint32_t t2 = (shadow[81] >> 2) & 0x03;
    const uint32_t t4 = (shadow[81] >> 4) & 0x03;

    // Signed throughout: V1 - w - V2 may be negative and divides toward zero.
    int64_t t = v1;
    if (v3 != 0) t = v1 + ((v1 - w - v2) / v3) * k;
    // If either low bit of register 25 is set, x is fixed at 1. Otherwise x grows with the p and q
    // fields and doubles when bit b is set.
    const int64_t x = (shadow[25] & 0x03) != 0 ? 1 : (p + 2 * q + 1) * (b + 1);
    const int64_t d = (x - b + 3) * multiplier + t;

    const uint16_t line = static_cast<uint16_t>(lineFactor * d);
    // Colour counts three planes per step, so the same d and resolution give a step period three
    // times as long.
    const int64_t planes = shared().scan.colourMode == COLOUR_MODE ? 3 : 1;
    const uint16_t step = static_cast<uint16_t>(d * static_cast<int64_t>(resolution) * planes / 4800);
    uint16_t phase = 0;
    // A zero line period leaves the phase at 0. Otherwise the phase is what remains of the line
    // after the travel, so a travel of whole lines gives a phase equal to the line period, not 0.
    if (line != 0) {
        const uint32_t travel = 4u * step * (u + 2 * t4 + 4 * t2);
        phase = static_cast<uint16_t>(line - travel % line);
    }
    *stepPeriod = step;
    *stepPhase = phase;
    *linePeriod = line;
}

uint16_t computeSpeedCode(uint32_t resolution, uint32_t minimum, uint16_t stepPeriod,
                          uint16_t linePeriod) {
    (void)resolution;
    const uint32_t b1 = periodBound(SPEED_PERIOD_BASE, 2u * stepPeriod, true);
    const uint32_t c = std::max(minimum, b1);
    uint32_t result;
    if (shared().scan.colourMode == COLOUR_MODE) {
        result = std::max(c, periodBound(100800, linePeriod, true));
    } else {
        result = std::max(c, periodBound(33600, linePeriod, false));
    }
    return static_cast<uint16_t>(result);
}

// The code comes from the scan column, so writeScanProgram sets REG_SPEED_CODE first. Code 24
// gives 3129 / 52 = 60; a code missing from the save list counts as 0 and gives 782.
uint16_t computeSpeedPeriod() {
    uint8_t code = 0;
    findScanValue(REG_SPEED_CODE, &code);
    return static_cast<uint16_t>(SPEED_PERIOD_BASE / (2u * code + 4u));
}

// The block count is the KiB of chip buffer left after one line, less one. A scan whose whole raw
// data fits in two blocks fewer gets only its own size in KiB plus one, never below 3. Example
// with 2550-byte lines: 95754 / 1024 = 93, less 1 is 92. A 5000-byte scan gets 5, a 1000-byte scan
// gets 3, and a 100 KiB scan keeps 92.
uint8_t bufferBlocks(uint32_t lineBytes, uint32_t rawTotalBytes) {
    const int64_t blocks = (CHIP_BUFFER_BYTES - static_cast<int64_t>(lineBytes)) / 1024 - 1;
    if (static_cast<int64_t>(rawTotalBytes) < (blocks - 1) * 1024) {
        return static_cast<uint8_t>(std::max<uint32_t>(rawTotalBytes / 1024 + 1, 3));
    }
    return static_cast<uint8_t>(blocks);
}

// Example: 2550-byte lines, motor class 300, FIFO rate 600, optical class 300. Transfer is 2550 x
// 300 / 600 = 1275, the step unit is 62 x 16 / 10 = 99, and z = 2550 / 99 + 1 = 26.
uint32_t transferBound(uint32_t lineBytes, uint32_t opticalClass, uint32_t motorClass,
                       uint16_t stepPeriod, uint32_t fifoSpeed) {
    // The measured rate is never below 600; a block that was never measured
    // is read as the slowest rate rather than divided by.
    uint32_t rate = std::max<uint32_t>(fifoSpeed, 600);
    // Optical class 600 lowers the rate by 50, which lengthens the transfer and raises the bound.
    if (opticalClass == 600) rate -= 50;
    const uint64_t transfer = static_cast<uint64_t>(lineBytes) * motorClass / rate;
    const uint32_t stepUnit = static_cast<uint32_t>(stepPeriod) * 16 / 10;
    // stepUnit is 0 only when the step period is 0, since 1 x 16 / 10 is already 1.
    if (stepUnit == 0) return 0;
    const uint64_t z = 2 * transfer / stepUnit + 1;
    return static_cast<uint32_t>(std::clamp<uint64_t>(z, 5, 65));
}

uint16_t speedCodeForMode(uint16_t code, uint16_t colourMode, uint32_t opticalClass,
                          uint32_t motorClass) {
    // Colour keeps only two codes: below 5 becomes 4, anything else becomes 8. uploadToneTables
    // picks its colour tone set by this value.
    if (colourMode == COLOUR_MODE) return code < 5 ? 4 : 8;
    // Modes 0 and 2 at 150 by 150 are forced to 10. Mode 2 at optical class 600 moves 5 to 7 and 6
    // to 8 and leaves other codes alone. The two rules need different optical classes, so they
    // never both apply.
    if (colourMode == 0 || colourMode == 2) {
        if (opticalClass == 150 && motorClass == 150) code = 10;
        if (colourMode == 2 && opticalClass == 600) {
            if (code == 5) code = 7;
            else if (code == 6) code = 8;
        }
    }
    return code;
}

// Any class not listed, 600 included, gives 0.
uint8_t opticalClassCode(uint32_t opticalClass) {
    switch (opticalClass) {
    case 75: return 6;
    case 100: return 5;
    case 150: return 4;
    case 200: return 3;
    case 300: return 2;
    case 400: return 1;
    default: return 0;
    }
}

void setClassRegister(uint32_t opticalClass, uint16_t depth) {
    uint8_t code = opticalClassCode(opticalClass);
    // Any depth other than 1 ORs bits 3 and 4 onto the class code: 300 at depth 8 gives 2 | 0x18 =
    // 0x1A.
    if (depth != 1) code |= 0x18;
    setScanValue(9, code);
}

void setStartRegisters(uint16_t startPosition) { setPair(74, startPosition); }

// The order matters because later steps read what earlier ones stored. The line mode and step
// offset reach the shadow before computeLineTiming reads them, and the speed code reaches the save
// list before computeSpeedPeriod looks it up. An early return leaves shadingBank at 2 and the
// registers set so far in the save list.
int writeScanProgram(const ScanProgramInput &input) {
    SharedState &state = shared();
    const bool colour = input.colourMode == COLOUR_MODE;

    setScanValue(30, RegisterImage[30]);
    setScanValue(31, RegisterImage[31]);
    setPair(34, input.windowStart);
    setPair(36, input.windowEnd);

    const uint8_t lineMode = colour ? 21 : 20;
    setScanValue(REG_LINE_MODE, lineMode);
    state.scan.shadingBank = 2;
    // Register 38 alone goes to the chip at this point. A failed write returns its code at once,
    // before the lamp, buffer and timing registers are set.
    if (int error = writeRegister(REG_LINE_MODE, lineMode)) return error;

    setScanValue(41, colour ? 2 : 3);
    // Lamp timing: a one-channel scan lights only the second channel's lamp.
    static const uint8_t unlit[4] = {63, 255, 0, 0};
    for (uint8_t i = 0; i < 4; ++i) {
        setScanValue(static_cast<uint8_t>(44 + i), colour ? RegisterImage[44 + i] : unlit[i]);
        setScanValue(static_cast<uint8_t>(48 + i), RegisterImage[48 + i]);
        setScanValue(static_cast<uint8_t>(52 + i), colour ? RegisterImage[52 + i] : unlit[i]);
    }
    for (uint8_t reg = 56; reg <= 58; ++reg) setScanValue(reg, 0);
    for (uint8_t reg = 59; reg <= 61; ++reg) setScanValue(reg, 1);
    setScanValue(62, 0);

    const uint32_t lineBytes = colour ? 3u * input.rawBytesPerLine : input.rawBytesPerLine;
    // In colour lineBytes covers all three planes, so both the buffer blocks and the transfer
    // bound see the full colour line.
    setScanValue(78, bufferBlocks(lineBytes, input.rawTotalBytes));
    setScanValue(79, 2);
    const uint8_t stepOffset = input.previewScan ? 0 : 40;
    setScanValue(REG_STEP_OFFSET, stepOffset);
    // Mirrored into the shadow because computeLineTiming reads the shadow, not the save list.
    state.registerShadow[REG_STEP_OFFSET] = stepOffset;
    state.registerShadow[REG_LINE_MODE] = lineMode;

    LineTiming timing{};
    // The motor class is passed as the resolution, so the step period follows the vertical class.
    computeLineTiming(input.motorClass, &timing.stepPeriod, &timing.stepPhase, &timing.linePeriod);
    setPair(70, timing.stepPeriod);
    setPair(82, timing.stepPhase);

    const uint32_t bound = transferBound(lineBytes, input.opticalClass, input.motorClass,
                                         timing.stepPeriod, state.scan.fifoSpeed);
    // The bound is 0 only for a zero step period, which an unprogrammed shadow can produce; the
    // scan is refused instead.
    if (bound == 0) return ERR_BAD_PARAMETERS;
    // The bound is at least 5, so bound - 2 cannot wrap. A bound of 26 sets a floor of 24 on the
    // code.
    uint16_t code = computeSpeedCode(input.motorClass, bound - 2, timing.stepPeriod, timing.linePeriod);
    code = speedCodeForMode(code, input.colourMode, input.opticalClass, input.motorClass);
    setScanValue(REG_SPEED_CODE, static_cast<uint8_t>(code & 0xFF));

    // Preview scans then overwrite the speed period with the step period and put 63 instead of 31
    // into register 87.
    setPair(72, computeSpeedPeriod());
    setScanValue(87, 31);
    if (input.previewScan) {
        setPair(72, timing.stepPeriod);
        setScanValue(87, 63);
    }
    return 0;
}
