// Analog offsets and lamp timing, measured on single 8-bit lines read
// straight from the FIFO, the working register sets of those measurements,
// the carriage advance before lit measurements, and the run at
// initialisation that adjusts the lamps near home and finds the white
// reference strip (which fixes the vertical origin of every scan).
// Every step returns 0 or the first error code and nothing is retried.
#include <algorithm>
#include <cstring>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "calibration/calibration.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/tick_clock.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"

namespace {

// Register numbers below are the first of a run: the 12 lamp registers start at 44 (four per
// group), the three offset registers at 56.
constexpr uint8_t REG_CLASS = 9;
constexpr uint8_t REG_LAMP_FIRST = 44;
constexpr uint8_t REG_OFFSET_FIRST = 56;
constexpr uint8_t REG_BUFFER_BLOCKS = 78;
constexpr uint8_t MULTI_BIT_SAMPLES = 0x18;
// At 600 dpi measurementSamples() also gives 5100, so the window matches one measurement line
// there.
constexpr uint16_t MEASUREMENT_WINDOW = 5100;  // 8.5 inch at 600 dpi
constexpr int LAMP_MEASUREMENTS = 10;
constexpr uint8_t DARK_MINIMUM = 1;             // a darkest sample at or below this is cut off
constexpr uint16_t STRIP_POSITION = 200;        // lamp adjustment at initialisation, 1/1200 inch
// 50 lines of 2550 pixels; each line is 3 x 2550 + 3 = 7653 bytes, which is measurementLineBytes()
// at 300 dpi colour.
constexpr uint32_t STRIP_LINES = 50;
constexpr uint32_t STRIP_PIXELS = 2550;
constexpr uint32_t STRIP_LINE_BYTES = 7653;     // colour at 300 dpi, 8 bits
constexpr uint8_t STRIP_DARK_BYTE = 80;
constexpr uint32_t STRIP_DARK_LIMIT = 20;       // counting stops past this
constexpr uint32_t STRIP_BRIGHT_BELOW = 5;
// Added to stripOffset to give originY, in the same 1/1200 inch units.
constexpr uint16_t ORIGIN_PAST_STRIP = 230;

// The lamp-off pattern of one group: on point 16383, off point 1.
constexpr uint8_t LAMP_DARK[4] = {63, 255, 0, 1};

// The channels a search adjusts: 0..2 in colour; in one-channel mode
// `single` alone. Returns the count.
int adjustedChannels(int single, int channels[3]) {
    // searchLamps passes 1 as `single`; adjustOffsets passes shadingBank.
    if (calibratingColour()) {
        for (int c = 0; c < 3; ++c) channels[c] = c;
        return 3;
    }
    channels[0] = single;
    return 1;
}

// Samples of channel c in a measurement line: planes of L + 1 bytes in
// colour, one plane otherwise.
const uint8_t *channelSamples(const uint8_t *line, int c) {
    // At 300 dpi in colour, planes start at 0, 2551 and 5102; the scans read only the first L
    // bytes of each.
    return calibratingColour() ? line + c * (measurementSamples() + 1) : line;
}

// The idle values the dark and light sets share.
void setMeasurementCommon() {
    const uint16_t originX = shared().scan.originX;
    // Only the idle column changes here; applyIdleRegisters in the callers sends it to the chip.
    setIdleValue(REG_SPEED_CODE, scanValueOf(REG_SPEED_CODE));
    setIdleValue(REG_CLASS, static_cast<uint8_t>(scanValueOf(REG_CLASS) | MULTI_BIT_SAMPLES));
    setIdleValue(30, scanValueOf(30));
    setIdleValue(31, scanValueOf(31));
    // setIdlePair puts the high byte in the named register and the low byte in the next, so
    // originX 100 gives 34 = 0, 35 = 100, and 36/37 hold 5200.
    setIdlePair(34, originX);
    setIdlePair(36, static_cast<uint16_t>(originX + MEASUREMENT_WINDOW));
    setIdleValue(70, scanValueOf(70));
    setIdleValue(71, scanValueOf(71));
    for (uint8_t reg = 72; reg <= 75; ++reg) setIdleValue(reg, 0);
    // One line's bytes in KiB plus two: room for the line the capture reads.
    const uint32_t r = shared().scan.opticalResolution;
    // Same byte count as measurementLineBytes without the per-plane bytes: at 300 dpi colour 7650,
    // 7650 / 1024 = 7, plus 2 gives 9 blocks.
    const uint32_t b = calibratingColour() ? r * 255 / 10 : r * 85 / 10;
    setIdleValue(REG_BUFFER_BLOCKS, static_cast<uint8_t>(b / 1024 + 2));
    setIdleValue(79, 2);
    setIdleValue(82, 0);
    setIdleValue(83, 0);
}

// Group g fills values[4g..4g+3] with the on point then the off point, each high byte first, in
// the order of the lamp registers.
void writeLampValues(uint8_t values[12], int group, uint16_t offPoint) {
    values[4 * group] = static_cast<uint8_t>(LAMP_ON_POINT >> 8);
    values[4 * group + 1] = static_cast<uint8_t>(LAMP_ON_POINT & 0xFF);
    values[4 * group + 2] = static_cast<uint8_t>(offPoint >> 8);
    values[4 * group + 3] = static_cast<uint8_t>(offPoint & 0xFF);
}

// The measurement loop of adjustLampTiming; `values` ends as the 12 lamp
// register values last written.
int searchLamps(uint8_t *line, uint8_t values[12]) {
    LampChannel lamps[3];
    int channels[3];
    const int count = adjustedChannels(1, channels);
    const uint32_t samples = measurementSamples();
    // Groups not adjusted in one-channel mode keep the lamp-off pattern through every write below.
    for (int group = 0; group < 3; ++group) std::memcpy(values + 4 * group, LAMP_DARK, 4);

    // After 10 passes the loop ends and 0 is returned even if some channel has not reached state
    // 5; `values` then holds the last points written.
    for (int n = 1; n <= LAMP_MEASUREMENTS; ++n) {
        for (int i = 0; i < count; ++i) {
            LampChannel &lamp = lamps[channels[i]];
            if (int error = lampPrepare(lamp)) return error;
            writeLampValues(values, channels[i], lamp.offPoint);
        }
        // All 12 registers are written each pass, so the chip always sees the whole set built so
        // far.
        for (int i = 0; i < 12; ++i)
            if (int error = writeRegister(static_cast<uint8_t>(REG_LAMP_FIRST + i), values[i])) return error;
        if (int error = captureLines(line, measurementLineBytes())) return error;
        bool done = true;
        for (int i = 0; i < count; ++i) {
            LampChannel &lamp = lamps[channels[i]];
            const uint8_t *plane = channelSamples(line, channels[i]);
            uint32_t sum = 0;
            uint8_t max = 0;
            for (uint32_t j = 0; j < samples; ++j) {
                sum += plane[j];
                max = std::max(max, plane[j]);
            }
            // Integer mean of the plane; lampUpdate compares it with its fixed bounds.
            lamp.mean = static_cast<uint8_t>(samples ? sum / samples : 0);
            lamp.max = max;
            if (int error = lampUpdate(lamp)) return error;
            // The search ends early only when every adjusted channel has reached state 5 in the
            // same pass.
            done = done && lamp.state == 5;
        }
        if (done) break;
    }
    return 0;
}

}  // namespace

uint32_t measurementSamples() {
    // 300 dpi gives 2550 samples, 600 dpi gives 5100.
    return shared().scan.opticalResolution * 85u / 10u;
}

uint32_t measurementLineBytes() {
    const uint32_t r = shared().scan.opticalResolution;
    // One extra byte per plane: 2551 bytes in one-channel mode and 7653 in colour at 300 dpi.
    return calibratingColour() ? 3 + r * 255 / 10 : 1 + measurementSamples();
}

// Reads exactly `bytes` from the FIFO between the scan and stop commands; any error skips the
// remaining steps, including the stop.
int captureLines(void *buffer, uint32_t bytes) {
    if (int error = resetChip()) return error;
    if (int error = writeRegister(REG_COMMAND, CMD_SCAN)) return error;
    if (int error = drainFifo(buffer, bytes)) return error;
    return writeRegister(REG_COMMAND, CMD_STOP);
}

int setDarkRegisters() {
    setMeasurementCommon();
    setIdleValue(38, scanValueOf(38));
    setIdleValue(41, scanValueOf(41));
    // The lamp-off pattern goes to all three groups, whichever channels are being measured.
    for (int i = 0; i < 12; ++i) setIdleValue(static_cast<uint8_t>(REG_LAMP_FIRST + i), LAMP_DARK[i % 4]);
    for (uint8_t reg = 56; reg <= 58; ++reg) setIdleValue(reg, 0);
    for (uint8_t reg = 59; reg <= 61; ++reg) setIdleValue(reg, 1);
    setIdleValue(62, 0);
    setIdleValue(80, 63);
    setIdleValue(REG_SCAN_KIND, SCAN_KIND_IDLE);
    return applyIdleRegisters();
}

int setLightRegisters() {
    setMeasurementCommon();
    // The light set keeps the lamp, offset, 38, 41 and scan-kind idle values already in the idle
    // column, so the lamp and offset results written by setBothValues are the ones in effect.
    setIdleValue(80, 0);
    return applyIdleRegisters();
}

int advanceCarriage(uint16_t position) {
    struct Temporary {
        uint8_t reg;
        uint8_t value;
    };
    // The target position goes to 74/75 high byte first; the speed code and 72/73 come from the
    // scan column.
    const Temporary moves[10] = {
        {REG_SPEED_CODE, scanValueOf(REG_SPEED_CODE)},
        {70, 63},
        {71, 255},
        {72, scanValueOf(72)},
        {73, scanValueOf(73)},
        {74, static_cast<uint8_t>(position >> 8)},
        {75, static_cast<uint8_t>(position & 0xFF)},
        {REG_BUFFER_BLOCKS, 4},
        {79, 2},
        {80, 0},
    };
    uint8_t saved[10] = {};
    for (int i = 0; i < 10; ++i) {
        // Each register is read before it is overwritten, so `saved` holds the chip's own values
        // for the restore loop below.
        if (int error = readRegister(moves[i].reg, &saved[i])) return error;
        if (int error = writeRegister(moves[i].reg, moves[i].value)) return error;
    }
    if (int error = writeRegister(REG_SCAN_KIND, SCAN_KIND_MEASURE)) return error;
    if (int error = resetChip()) return error;
    if (int error = writeRegister(REG_COMMAND, CMD_SCAN)) return error;
    // Data arrives only once the carriage has reached the start position;
    // the first byte is the sign, and it is never read.
    const uint32_t start = tickCount();
    // Polls the FIFO level until it is non-zero; past DEVICE_WAIT_LIMIT_MS ticks it returns
    // ERR_DATA_TIMEOUT.
    for (;;) {
        uint8_t level = 0;
        if (int error = readRegister(REG_FIFO_LEVEL, &level)) return error;
        if (level != 0) break;
        if (tickCount() - start > DEVICE_WAIT_LIMIT_MS) return ERR_DATA_TIMEOUT;
    }
    if (int error = writeRegister(REG_COMMAND, CMD_STOP)) return error;
    delayMs(300);
    if (int error = writeRegister(REG_SCAN_KIND, SCAN_KIND_IDLE)) return error;
    // The saved values go back in the same order they were taken.
    for (int i = 0; i < 10; ++i)
        if (int error = writeRegister(moves[i].reg, saved[i])) return error;
    return 0;
}

uint8_t stepOffset(uint8_t v, uint8_t k) {
    // Offsets are sign and magnitude: a positive value goes up by k but not past 31; a negative
    // one moves toward zero and crosses to positive, so negative 1 stepped by 3 gives positive 2.
    if ((v & NEGATIVE_OFFSET) == 0) return static_cast<uint8_t>(std::min(v + k, 31));
    const uint8_t magnitude = static_cast<uint8_t>(v & ~NEGATIVE_OFFSET);
    if (magnitude >= k) {
        const uint8_t rest = static_cast<uint8_t>(magnitude - k);
        return rest == 0 ? 0 : static_cast<uint8_t>(rest | NEGATIVE_OFFSET);
    }
    return static_cast<uint8_t>(k - magnitude);
}

void offsetSearchStep(int step, uint8_t bit, uint8_t minimum, uint8_t *offset, bool *negative) {
    // A darkest sample at or below DARK_MINIMUM means the black level is clipped at the bottom.
    const bool cutOff = minimum <= DARK_MINIMUM;
    if (step == 0) {
        if (!cutOff) {
            *negative = true;
            *offset |= NEGATIVE_OFFSET;
        }
    } else if (step < 5) {
        // The trial bit is kept only if it moved the level the right way: cleared when a positive
        // offset left no clipping, or when a negative offset caused it.
        if ((!cutOff && !*negative) || (cutOff && *negative)) *offset &= static_cast<uint8_t>(~bit);
    } else if (cutOff) {
        if (*negative) {
            *offset &= static_cast<uint8_t>(~bit);
            if (*offset == NEGATIVE_OFFSET) *offset = 0;  // never a negative zero
        } else {
            *offset = stepOffset(*offset, 1);
        }
    }
}

// A bit-by-bit search: step 0 chooses the sign, steps 1 to 5 try each lower bit in turn, most
// significant first, keeping or clearing it after one capture.
int adjustOffsets() {
    auto *line = static_cast<uint8_t *>(allocBuffer(measurementLineBytes()));
    if (line == nullptr) return ERR_NO_MEMORY;
    uint8_t offsets[3] = {0, 0, 0};
    bool negative[3] = {false, false, false};
    int channels[3];
    // In one-channel mode only the shadingBank channel is searched.
    const int count = adjustedChannels(shared().scan.shadingBank, channels);
    const uint32_t samples = measurementSamples();
    uint8_t bit = NEGATIVE_OFFSET;
    int result = 0;
    for (int step = 0; step <= 5 && result == 0; ++step, bit >>= 1) {
        for (int i = 0; i < count && result == 0; ++i) {
            const int c = channels[i];
            // The trial bit is set before the capture; offsetSearchStep then keeps or clears it.
            if (step >= 1) offsets[c] |= bit;
            result = writeRegister(static_cast<uint8_t>(REG_OFFSET_FIRST + c), offsets[c]);
        }
        if (result == 0) result = captureLines(line, measurementLineBytes());
        if (result != 0) break;
        for (int i = 0; i < count; ++i) {
            const int c = channels[i];
            const uint8_t *plane = channelSamples(line, c);
            // An empty plane gives minimum 0, which counts as cut off.
            const uint8_t minimum = samples ? *std::min_element(plane, plane + samples) : 0;
            offsetSearchStep(step, bit, minimum, &offsets[c], &negative[c]);
        }
    }
    if (result == 0) {
        // All three registers go to both columns, so in one-channel mode the two unsearched
        // channels end at 0.
        for (int c = 0; c < 3; ++c) setBothValues(static_cast<uint8_t>(REG_OFFSET_FIRST + c), offsets[c]);
    }
    freeBuffer(line);
    return result;
}

// A lamp moves through state 1 (bracket a usable mean), 2 (second reference), 3 (interpolate), 4
// (check clipping) and 5 (done); lampPrepare sets the off point before a capture, lampUpdate reads
// the result.
int lampPrepare(LampChannel &lamp) {
    switch (lamp.state) {
    case 1:
        lamp.offA = lamp.offPoint;
        break;
    case 2: {
        // A second reference 48 levels away, toward the middle of the range.
        const uint32_t k = lamp.meanA <= 96 ? lamp.meanA + 48u : lamp.meanA - 48u;
        // meanA is 22..185 here, so the division is safe; offA 2000 with meanA 80 gives k 128 and
        // offB 3200.
        lamp.offPoint = lamp.offB = static_cast<uint16_t>(uint32_t{lamp.offA} * k / lamp.meanA);
        break;
    }
    case 3: {
        lamp.state = 4;
        // Equal means leave no slope to interpolate along.
        if (lamp.meanB == lamp.meanA) return ERR_LAMP_ADJUST;
        // Linear interpolation to lampTarget: with the references above, meanB 128 and target 150,
        // the point is 2000 + 70 x 1200 / 48 = 3750.
        const int32_t point = int32_t{lamp.offA} + (int32_t{lamp.lampTarget} - lamp.meanA) *
                                                       (int32_t{lamp.offB} - lamp.offA) /
                                                       (int32_t{lamp.meanB} - lamp.meanA);
        lamp.offPoint = static_cast<uint16_t>(std::clamp<int32_t>(point, 0, LAMP_POINT_LIMIT));
        break;
    }
    default:
        break;
    }
    return 0;
}

int lampUpdate(LampChannel &lamp) {
    switch (lamp.state) {
    case 1:
        if (lamp.mean <= 21) {
            // Too dim: the off point grows by 1280 per pass, up to 8192.
            lamp.offPoint = static_cast<uint16_t>(std::min(lamp.offPoint + 1280, 8192));
        } else if (lamp.mean >= 186) {
            // Too bright: the distance above 35 is halved, so 1000 becomes 517; 62 gives 48, which
            // fails.
            const int32_t halved = (int32_t{lamp.offPoint} - 35) / 2 + 35;
            if (halved <= 48) return ERR_LAMP_ADJUST;
            lamp.offPoint = static_cast<uint16_t>(halved);
        } else {
            lamp.meanA = lamp.mean;
            lamp.state = 2;
        }
        break;
    case 2:
        lamp.meanB = lamp.mean;
        lamp.state = 3;
        break;
    case 4:
        if (lamp.max >= 245) {
            // Clipped: aim lower and interpolate again from the same references.
            lamp.lampTarget = static_cast<uint16_t>(lamp.lampTarget - 10);
            lamp.state = 3;
        } else {
            lamp.state = 5;
        }
        break;
    default:
        break;
    }
    return 0;
}

int clearUnlitBit(uint8_t *saved) {
    // The caller keeps the read value and writes it back after a successful search.
    if (int error = readRegister(REG_UNLIT_CONTROL, saved)) return error;
    return writeRegister(REG_UNLIT_CONTROL, *saved & UNLIT_BIT_CLEARED);
}

int adjustLampTiming() {
    auto *line = static_cast<uint8_t *>(allocBuffer(measurementLineBytes()));
    if (line == nullptr) return ERR_NO_MEMORY;
    uint8_t r69 = 0;
    int result = writeRegister(REG_SCAN_KIND, SCAN_KIND_MEASURE);
    if (result == 0) result = clearUnlitBit(&r69);
    uint8_t values[12] = {};
    if (result == 0) result = searchLamps(line, values);
    // The line buffer is freed before the result is checked, so both paths release it.
    freeBuffer(line);
    if (result != 0) return result;
    for (int i = 0; i < 12; ++i) setBothValues(static_cast<uint8_t>(REG_LAMP_FIRST + i), values[i]);
    // The saved unlit-control value goes back only on success.
    if (int error = writeRegister(REG_UNLIT_CONTROL, r69)) return error;
    return writeRegister(REG_SCAN_KIND, SCAN_KIND_IDLE);
}

// Each line is 3-byte pixels; only the middle byte of each pixel is compared.
int findWhiteStrip(const uint8_t *data, uint32_t pixels, uint32_t lineBytes, uint32_t lines) {
    for (uint32_t i = 0; i < lines; ++i) {
        const uint8_t *line = data + static_cast<size_t>(i) * lineBytes;
        uint32_t dark = 0;
        // Counting stops once more than STRIP_DARK_LIMIT dark pixels are seen, which is enough to
        // reject the line.
        for (uint32_t j = 0; j < pixels && dark <= STRIP_DARK_LIMIT; ++j)
            if (line[3 * j + 1] < STRIP_DARK_BYTE) ++dark;
        if (dark < STRIP_BRIGHT_BELOW) {
            // Line i was taken (i + 1) x 4/1200 inch from home.
            shared().scan.stripOffset = static_cast<uint16_t>((i + 1) * 4);
            shared().scan.originY = static_cast<uint16_t>(shared().scan.stripOffset + ORIGIN_PAST_STRIP);
            return 0;
        }
    }
    return ERR_STRIP_NOT_FOUND;
}

int initialCalibration() {
    if (int error = leaveHome()) return error;
    // The move and the lamp search run with the image's speed code and
    // speed period: the motor turns, so the search stays on the strip.
    for (uint8_t reg : {REG_SPEED_CODE, uint8_t{72}, uint8_t{73}}) setScanValue(reg, RegisterImage[reg]);
    if (int error = advanceCarriage(STRIP_POSITION)) return error;
    // These settings stay in the shared scan state and make the lamp search run three channels on
    // 7653-byte lines.
    shared().scan.opticalResolution = 300;
    shared().scan.colourMode = COLOUR_MODE;
    // 9 blocks is what setMeasurementCommon derives for 300 dpi colour.
    if (int error = writeRegister(REG_BUFFER_BLOCKS, 9)) return error;
    if (int error = adjustLampTiming()) return error;
    if (int error = startReturnHome()) return error;

    // One capture from just off home over the strip, at the image's 300 dpi
    // pitch, starting at once.
    const uint8_t stripScan[6][2] = {{70, RegisterImage[70]}, {71, RegisterImage[71]},
                                     {74, 0}, {75, 0},
                                     {REG_BUFFER_BLOCKS, RegisterImage[REG_BUFFER_BLOCKS]}, {79, RegisterImage[79]}};
    for (const auto &pair : stripScan)
        if (int error = writeRegister(pair[0], pair[1])) return error;
    // The carriage leaves home again, so the capture below starts just off home and crosses the
    // strip.
    if (int error = leaveHome()) return error;
    const uint32_t bytes = STRIP_LINES * STRIP_LINE_BYTES;
    auto *capture = static_cast<uint8_t *>(allocBuffer(bytes));
    if (capture == nullptr) return ERR_NO_MEMORY;
    int result = writeRegister(REG_SCAN_KIND, SCAN_KIND_MEASURE);
    if (result == 0) result = captureLines(capture, bytes);
    if (result == 0) {
        // 50 ms pass between the capture's stop and the return to idle.
        delayMs(50);
        result = writeRegister(REG_SCAN_KIND, SCAN_KIND_IDLE);
    }
    // The carriage starts home; nothing waits for it.
    if (result == 0) result = writeRegister(REG_COMMAND, CMD_RETURN_HOME);
    // The strip search works on the buffer while the carriage is already heading home.
    if (result == 0) result = findWhiteStrip(capture, STRIP_PIXELS, STRIP_LINE_BYTES, STRIP_LINES);
    freeBuffer(capture);
    return result;
}
