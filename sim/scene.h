// What the sensor sees under the carriage: the dark housing, the white
// calibration strip, a dark band, then the glass with the document (or the
// test chart) and the white lid around it. Positions: x in sensor pixels
// (600 dpi), y in 1/1200 inch from the home position.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/document.h"

namespace sim {

constexpr uint32_t REFLECTANCE_ONE = 4096;       // reflectance 1.0
constexpr uint32_t STRIP_START_Y = 60;
constexpr uint32_t STRIP_END_Y = 300;
constexpr uint32_t GLASS_ORIGIN_X = 75;          // sensor pixel of document column 0
// Sensor pixels from 0 whose document column sceneSetup tabulates (the
// whole sensor); pixels beyond are worked out as they come.
constexpr uint32_t SCENE_TABLE_PIXELS = 5200;

// Reflectances of the scene's parts, in REFLECTANCE_ONE units.
constexpr uint16_t HOUSING_REFLECTANCE = 82;     // 0.02: home to the strip, and the band after it
constexpr uint16_t STRIP_REFLECTANCE = 3686;     // 0.9: the white calibration strip
constexpr uint16_t LID_REFLECTANCE = 3686;       // 0.9: the lid around the document
constexpr uint16_t PAPER_REFLECTANCE = 3686;     // 0.9: a document value of 255
constexpr uint32_t DEFAULT_DOCUMENT_DPI = 300;   // taken when sceneSetup is given dpi 0

// Reflectance of document value v (0..255): 0.9 x v / 255, rounded.
constexpr uint16_t documentReflectance(uint32_t v) {
    return uint16_t((v * PAPER_REFLECTANCE + 127) / 255);
}

struct Scene {
    DocumentImage document;
    uint32_t documentDpi = 300;
    uint32_t glassOriginY = 0;                   // y of document row 0
    // Byte offset, within a document row, of the column under sensor pixel
    // GLASS_ORIGIN_X + i, for every such pixel on the document below
    // SCENE_TABLE_PIXELS: a glass row is then one lookup per pixel.
    std::vector<uint32_t> columnOffset;
};

// Takes the document (or the test chart at documentDpi when document.width
// is 0; the chart's dpi is clamped to 50..1200). A raster shorter than its
// dimensions keeps only its complete rows. glassOriginY is raised to
// STRIP_END_Y if given lower, so the strip stays whole.
void sceneSetup(Scene &scene, DocumentImage document, uint32_t documentDpi, uint32_t glassOriginY);

// Reflectance x REFLECTANCE_ONE of `count` sensor pixels from x0 on, at
// carriage position y, seen through colour channel (0 red, 1 green, 2 blue;
// any other value reads green, as one-plane scans do). Any x0 and count are
// safe; the work is a few integer operations per pixel.
void sceneRow(const Scene &scene, uint32_t y, int channel, uint32_t x0, uint32_t count,
              uint16_t *out);

}  // namespace sim
