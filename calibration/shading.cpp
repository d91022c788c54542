// Shading correction: the dark and white references captured at 16 bits
// over the full 5104-pixel window, their per-pixel trimmed means, the
// tables of dark level and gain coefficient the chip applies to every
// sample, their upload, and the copies kept in the colour records.
// Every buffer is freed on every way out of the routine that allocated it.
#include <algorithm>
#include <cstring>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "calibration/calibration.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "setup/scan_registers.h"
#include "setup/scan_setup.h"

namespace {

constexpr uint8_t REG_COEFFICIENT_SCALE = 62;
constexpr uint8_t FULL_CLASS_16_BIT = 0x38;  // the 600 dpi class, 16-bit samples
constexpr uint8_t DARK_ONLY_SCALE = 16;
constexpr uint16_t DARK_LIMIT = 63;
constexpr uint16_t LEVEL_LIMIT = 1023;
constexpr uint16_t COEFFICIENT_LIMIT = 1023;
constexpr uint32_t WHITE_RESOLUTION = 150;   // line timing of the white capture
constexpr uint32_t MAX_AVERAGED_LINES = 32;

int channelCount() {
    return calibratingColour() ? 3 : 1;
}

// The shading memory of table c: 0..2 in colour, shadingBank otherwise.
uint8_t tableBank(int c) {
    return static_cast<uint8_t>(calibratingColour() ? c : shared().scan.shadingBank);
}

// The window of the shading captures: the full sensor pitch from originX.
void setCaptureWindow() {
    const uint16_t originX = shared().scan.originX;
    setIdleValue(REG_SPEED_CODE, scanValueOf(REG_SPEED_CODE));
    setIdleValue(9, FULL_CLASS_16_BIT);
    setIdleValue(30, scanValueOf(30));
    setIdleValue(31, scanValueOf(31));
    setIdlePair(34, originX);
    setIdlePair(36, static_cast<uint16_t>(originX + SHADING_PIXELS));
}

void setCaptureBuffering() {
    setIdleValue(78, calibratingColour() ? 30 : 10);
    setIdleValue(79, 2);
    setIdleValue(80, 0);
}

// For every position k: the levels of the n lines at k, ordered, and the
// mean of ranks first .. last - 1 stored at k in host order.
void averageLines(uint8_t *buffer, uint32_t lines, uint32_t samples, uint32_t first, uint32_t last) {
    if (lines == 0 || lines > MAX_AVERAGED_LINES || first >= last || last > lines) return;
    uint16_t levels[MAX_AVERAGED_LINES];
    for (uint32_t k = 0; k < samples; ++k) {
        for (uint32_t j = 0; j < lines; ++j) {
            const uint8_t *word = buffer + 2 * (static_cast<size_t>(j) * samples + k);
            levels[j] = static_cast<uint16_t>(((word[0] << 8 | word[1]) >> 2) & 0x3FF);
        }
        // Only the ranks up to `last` need their place.
        std::partial_sort(levels, levels + last, levels + lines);
        uint32_t sum = 0;
        for (uint32_t r = first; r < last; ++r) sum += levels[r];
        const uint16_t mean = static_cast<uint16_t>(sum / (last - first));
        std::memcpy(buffer + 2 * static_cast<size_t>(k), &mean, sizeof mean);
    }
}

void putEntry(uint8_t *table, uint32_t i, uint16_t entry) {
    table[2 * i] = static_cast<uint8_t>(entry >> 8);
    table[2 * i + 1] = static_cast<uint8_t>(entry & 0xFF);
}

}  // namespace

uint32_t captureLineSamples() {
    return CAPTURE_PLANE_SAMPLES * static_cast<uint32_t>(channelCount());
}

void averageDarkLines(uint8_t *buffer, uint32_t lines, uint32_t samples) {
    // Without the 2 smallest and the 5 largest of 15: ranks 3 to 10.
    const uint32_t first = std::min<uint32_t>(2, lines ? lines - 1 : 0);
    averageLines(buffer, lines, samples, first, std::min<uint32_t>(10, lines));
}

void averageWhiteLines(uint8_t *buffer, uint32_t lines, uint32_t samples) {
    // The 10 largest: a pixel the strip's dust darkens in a few lines keeps
    // its clean level.
    averageLines(buffer, lines, samples, lines > 10 ? lines - 10 : 0, lines);
}

void coefficientScaleFor(uint16_t whiteMinimum, uint32_t *unit, uint8_t *scale) {
    const uint32_t q = 2046u / std::max<uint16_t>(whiteMinimum, 1);
    if (q < 3) {
        *unit = 2048;
        *scale = 24;
    } else if (q == 3) {
        *unit = 1024;
        *scale = 25;
    } else {
        *unit = 512;
        *scale = 26;
    }
}

uint16_t shadingEntry(uint16_t white, uint16_t dark, uint32_t unit) {
    const uint32_t w = std::clamp<uint32_t>(white, 1, LEVEL_LIMIT);
    const uint32_t g = std::min<uint32_t>((LEVEL_LIMIT - w) * unit / w, COEFFICIENT_LIMIT);
    const uint32_t d = std::min<uint16_t>(dark, DARK_LIMIT);
    return static_cast<uint16_t>(g + d * 1024);
}

int captureDarkReference(uint16_t *darkReference) {
    setCaptureWindow();
    setIdleValue(REG_COEFFICIENT_SCALE, 0);
    setIdleValue(70, scanValueOf(70));
    setIdleValue(71, scanValueOf(71));
    for (uint8_t reg = 72; reg <= 75; ++reg) setIdleValue(reg, 0);
    setCaptureBuffering();
    setIdleValue(82, 0);
    setIdleValue(83, 0);
    if (int error = applyIdleRegisters()) return error;

    const uint32_t samples = captureLineSamples();
    const uint32_t bytes = DARK_LINES * samples * 2;
    auto *capture = static_cast<uint8_t *>(allocBuffer(bytes));
    if (capture == nullptr) return ERR_NO_MEMORY;
    int result = captureLines(capture, bytes);
    if (result == 0) {
        averageDarkLines(capture, DARK_LINES, samples);
        std::memcpy(darkReference, capture, samples * sizeof(uint16_t));
        result = uploadDarkTables(darkReference);
    }
    freeBuffer(capture);
    return result;
}

int uploadDarkTables(const uint16_t *darkReference) {
    // The chip gets scale 16 (subtract only) with the next idle set.
    setBothValues(REG_COEFFICIENT_SCALE, DARK_ONLY_SCALE);
    auto *table = static_cast<uint8_t *>(allocBuffer(SHADING_TABLE_BUFFER));
    if (table == nullptr) return ERR_NO_MEMORY;
    int result = 0;
    for (int c = 0; c < channelCount() && result == 0; ++c) {
        const uint16_t *dark = darkReference + c * CAPTURE_PLANE_SAMPLES;
        for (uint32_t i = 0; i < SHADING_PIXELS; ++i)
            putEntry(table, i, static_cast<uint16_t>(std::min(dark[i], DARK_LIMIT) * 1024));
        result = writeMemoryWide(tableBank(c), table, SHADING_TABLE_BYTES);
    }
    freeBuffer(table);
    return result;
}

int captureWhiteReference(const uint16_t *darkReference) {
    setCaptureWindow();
    // Line timing of a 150 dpi colour or one-plane line, computed on the
    // shadow with the scan's own line mode.
    shared().registerShadow[REG_LINE_MODE] = scanValueOf(REG_LINE_MODE);
    uint16_t stepPeriod = 0, stepPhase = 0, linePeriod = 0;
    computeLineTiming(WHITE_RESOLUTION, &stepPeriod, &stepPhase, &linePeriod);
    setIdlePair(70, stepPeriod);
    setIdleValue(82, 0);
    setIdleValue(83, 0);
    setIdlePair(72, computeSpeedPeriod());
    setIdleValue(74, 0);
    setIdleValue(75, 0);
    setCaptureBuffering();
    if (int error = applyIdleRegisters()) return error;
    if (int error = writeRegister(REG_SCAN_KIND, SCAN_KIND_MEASURE)) return error;

    const uint32_t samples = captureLineSamples();
    const uint32_t bytes = WHITE_LINES * samples * 2;
    auto *capture = static_cast<uint8_t *>(allocBuffer(bytes));
    if (capture == nullptr) return ERR_NO_MEMORY;
    int result = captureLines(capture, bytes);
    if (result == 0) result = writeRegister(REG_SCAN_KIND, SCAN_KIND_IDLE);
    if (result == 0) result = switchLampsOff();
    if (result == 0) {
        averageWhiteLines(capture, WHITE_LINES, samples);
        result = buildShadingTables(reinterpret_cast<const uint16_t *>(capture), darkReference);
    }
    freeBuffer(capture);
    return result;
}

int buildShadingTables(const uint16_t *white, const uint16_t *darkReference) {
    const int channels = channelCount();
    uint16_t whiteMinimum = LEVEL_LIMIT;
    for (int c = 0; c < channels; ++c) {
        const uint16_t *plane = white + c * CAPTURE_PLANE_SAMPLES;
        whiteMinimum = std::min(whiteMinimum, *std::min_element(plane, plane + SHADING_PIXELS));
    }
    // A pixel that stays dark in the white has no gain that could correct
    // it; the dark-only tables stay in the chip.
    if (whiteMinimum == 0) return ERR_WHITE_ZERO;
    uint32_t unit = 0;
    uint8_t scale = 0;
    coefficientScaleFor(whiteMinimum, &unit, &scale);
    setBothValues(REG_COEFFICIENT_SCALE, scale);

    auto *table = static_cast<uint8_t *>(allocBuffer(SHADING_TABLE_BUFFER));
    if (table == nullptr) return ERR_NO_MEMORY;
    CalibrationRecord &record = recordForSpeedCode(idleValueOf(REG_SPEED_CODE));
    int result = 0;
    for (int c = 0; c < channels && result == 0; ++c) {
        const uint16_t *w = white + c * CAPTURE_PLANE_SAMPLES;
        const uint16_t *d = darkReference + c * CAPTURE_PLANE_SAMPLES;
        for (uint32_t i = 0; i < SHADING_PIXELS; ++i) putEntry(table, i, shadingEntry(w[i], d[i], unit));
        result = writeMemoryWide(tableBank(c), table, SHADING_TABLE_BYTES);
        // Only colour tables are kept: one-channel scans measure every time.
        if (result == 0 && channels == 3) std::memcpy(record.shadingTables[c], table, SHADING_TABLE_BYTES);
    }
    freeBuffer(table);
    return result;
}

int uploadStoredShading(const CalibrationRecord &record) {
    for (uint8_t c = 0; c < 3; ++c)
        if (int error = writeMemoryWide(c, record.shadingTables[c], SHADING_TABLE_BYTES)) return error;
    return 0;
}
