// The scene under the carriage: which part of the scanner (housing, strip,
// band, glass) a line position falls on, and the reflectance of each sensor
// pixel of a row there.
#include "sim/scene.h"

#include <algorithm>
#include <array>
#include <utility>

namespace sim {

namespace {

constexpr std::array<uint16_t, 256> makeReflectanceTable() {
    std::array<uint16_t, 256> t{};
    for (uint32_t v = 0; v < 256; ++v) t[v] = documentReflectance(v);
    return t;
}

constexpr std::array<uint16_t, 256> REFLECTANCE_OF_VALUE = makeReflectanceTable();

void fill(uint16_t *out, uint64_t count, uint16_t value) { std::fill(out, out + count, value); }

}  // namespace

void sceneSetup(Scene &scene, DocumentImage document, uint32_t documentDpi,
                uint32_t glassOriginY) {
    if (documentDpi == 0) documentDpi = DEFAULT_DOCUMENT_DPI;
    if (document.width == 0) {
        documentDpi = std::clamp<uint32_t>(documentDpi, 50, 1200);
        document = makeTestChart(documentDpi);
    }
    size_t rowBytes = size_t(document.width) * 3;
    if (document.rgb.size() < rowBytes * document.height)
        document.height = uint32_t(document.rgb.size() / rowBytes);
    scene.document = std::move(document);
    scene.documentDpi = documentDpi;
    scene.glassOriginY = std::max(glassOriginY, STRIP_END_Y);

    // Sensor pixel x on the document sees column (x - origin) * dpi / 600.
    const uint64_t dpi = documentDpi;
    const uint64_t docEnd = GLASS_ORIGIN_X + (uint64_t(scene.document.width) * 600 + dpi - 1) / dpi;
    const uint64_t tabulated = std::min<uint64_t>(docEnd, SCENE_TABLE_PIXELS);
    scene.columnOffset.assign(tabulated > GLASS_ORIGIN_X ? tabulated - GLASS_ORIGIN_X : 0, 0);
    for (uint64_t i = 0; i < scene.columnOffset.size(); ++i)
        scene.columnOffset[i] = uint32_t(i * dpi / 600 * 3);
}

void sceneRow(const Scene &scene, uint32_t y, int channel, uint32_t x0, uint32_t count,
              uint16_t *out) {
    if (!out || count == 0) return;
    if (y < STRIP_START_Y) return fill(out, count, HOUSING_REFLECTANCE);
    if (y < STRIP_END_Y) return fill(out, count, STRIP_REFLECTANCE);
    if (y < scene.glassOriginY) return fill(out, count, HOUSING_REFLECTANCE);

    // On the glass. The row, and the sensor pixels the document spans, are
    // found once per call.
    const DocumentImage &doc = scene.document;
    const uint64_t dpi = scene.documentDpi;
    const uint64_t rowBytes = uint64_t(doc.width) * 3;
    const uint64_t rows = rowBytes ? std::min<uint64_t>(doc.height, doc.rgb.size() / rowBytes) : 0;
    const uint64_t row = uint64_t(y - scene.glassOriginY) * dpi / 1200;
    if (dpi == 0 || row >= rows) return fill(out, count, LID_REFLECTANCE);

    // Sensor pixels x with GLASS_ORIGIN_X <= x < docEnd lie on the document:
    // (x - origin) * dpi / 600 < width exactly when x - origin < ceil(width * 600 / dpi).
    const uint64_t docEnd = GLASS_ORIGIN_X + (uint64_t(doc.width) * 600 + dpi - 1) / dpi;
    const uint64_t first = x0, last = uint64_t(x0) + count;  // [first, last)
    const uint64_t docFirst = std::clamp<uint64_t>(GLASS_ORIGIN_X, first, last);
    const uint64_t docLast = std::clamp<uint64_t>(docEnd, docFirst, last);

    fill(out, docFirst - first, LID_REFLECTANCE);
    const int c = channel >= 0 && channel <= 2 ? channel : 1;
    const uint8_t *pixels = doc.rgb.data() + row * rowBytes + c;
    uint16_t *o = out + (docFirst - first);

    // The tabulated pixels: one lookup each, no branch.
    const uint64_t tableLast =
        std::clamp<uint64_t>(GLASS_ORIGIN_X + scene.columnOffset.size(), docFirst, docLast);
    if (tableLast > docFirst) {
        const uint32_t *offset = scene.columnOffset.data() + (docFirst - GLASS_ORIGIN_X);
        for (uint64_t i = 0, n = tableLast - docFirst; i < n; ++i)
            o[i] = REFLECTANCE_OF_VALUE[pixels[offset[i]]];
        o += tableLast - docFirst;
    }

    // Past the table the columns advance by dpi/600 per pixel without a
    // division.
    const uint64_t num = (tableLast - GLASS_ORIGIN_X) * dpi;
    uint64_t col = num / 600, rem = num % 600;
    const uint64_t colStep = dpi / 600, remStep = dpi % 600;
    for (uint64_t x = tableLast; x < docLast; ++x) {
        *o++ = REFLECTANCE_OF_VALUE[pixels[col * 3]];
        col += colStep;
        rem += remStep;
        if (rem >= 600) {
            rem -= 600;
            ++col;
        }
    }
    fill(o, last - docLast, LID_REFLECTANCE);
}

}  // namespace sim
