// What the sensor sees under the carriage: the dark housing, the white
// calibration strip, a dark band, then the glass with the document (or the
// test chart) and the white lid around it. Positions: x in sensor pixels
// (600 dpi), y in 1/1200 inch from the home position.
#pragma once
#include <cstdint>

#include "sim/document.h"

namespace sim {

constexpr uint32_t REFLECTANCE_ONE = 4096;       // reflectance 1.0
constexpr uint32_t STRIP_START_Y = 60;
constexpr uint32_t STRIP_END_Y = 300;
constexpr uint32_t GLASS_ORIGIN_X = 75;          // sensor pixel of document column 0

struct Scene {
    DocumentImage document;
    uint32_t documentDpi = 300;
    uint32_t glassOriginY = 0;                   // y of document row 0
};

// Takes the document (or the test chart when document.width is 0).
void sceneSetup(Scene &scene, DocumentImage document, uint32_t documentDpi, uint32_t glassOriginY);

// Reflectance x REFLECTANCE_ONE of `count` sensor pixels from x0 on, at
// carriage position y, seen through colour channel (0 red, 1 green, 2 blue).
void sceneRow(const Scene &scene, uint32_t y, int channel, uint32_t x0, uint32_t count,
              uint16_t *out);

}  // namespace sim
