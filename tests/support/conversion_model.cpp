// The test model of line assembly: each step written out as the data path
// describes it, on copies of the line, one sample or pixel at a time.
#include "support/conversion_model.h"

#include <cstdlib>
#include <utility>

namespace testing_support {

namespace {

const int ditherThresholds[8][8] = {
    {225, 156, 71, 21, 64, 91, 134, 230},  {148, 115, 93, 74, 78, 95, 110, 140},
    {86, 97, 104, 175, 194, 117, 100, 90}, {15, 83, 125, 235, 212, 159, 66, 38},
    {63, 79, 131, 204, 237, 152, 70, 60},  {76, 94, 108, 137, 144, 112, 92, 73},
    {170, 121, 102, 91, 88, 98, 106, 179}, {221, 162, 68, 58, 25, 95, 128, 153},
};

// Bits (1 or 0 per entry) packed eight to a byte, first bit most significant;
// only whole bytes.
std::vector<uint8_t> packWhole(const std::vector<int> &bits) {
    std::vector<uint8_t> bytes;
    for (size_t start = 0; start + 8 <= bits.size(); start += 8) {
        int value = 0;
        for (size_t b = 0; b < 8; ++b) value = value * 2 + bits[start + b];
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

struct ModelState {
    const ModelGeometry &g;
    uint32_t halftoneLine = 0;
    std::vector<int> errorPrev, errorCur;  // count + 2 entries
    std::vector<int> pixelPrev, pixelCur;  // count + 1 entries
    explicit ModelState(const ModelGeometry &geometry)
        : g(geometry), errorPrev(geometry.outBytesPerLine + 2, 0), errorCur(geometry.outBytesPerLine + 2, 0),
          pixelPrev(geometry.outBytesPerLine + 1, 0), pixelCur(geometry.outBytesPerLine + 1, 0) {}
};

bool oneBitMode(uint16_t mode) {
    return mode == 0 || mode == 1;
}

void keepSamples(const ModelGeometry &g, std::vector<uint8_t> &line, uint32_t m) {
    std::vector<uint8_t> kept;
    for (uint32_t i = 0; i < m; ++i)
        if (g.horizontal[i] != 0) kept.push_back(line[i]);
    for (size_t i = 0; i < kept.size(); ++i) line[i] = kept[i];
}

void keepPixels(const ModelGeometry &g, std::vector<uint8_t> &line, uint32_t m) {
    std::vector<int> kept;
    for (uint32_t i = 0; i < 8 * m; ++i) {
        int pixel = (line[i / 8] >> (7 - i % 8)) & 1;
        if (g.horizontal[i] != 0) kept.push_back(pixel);
    }
    std::vector<uint8_t> bytes = packWhole(kept);
    for (size_t j = 0; j < bytes.size(); ++j) line[j] = static_cast<uint8_t>(~bytes[j]);
}

std::vector<uint8_t> diffuse(ModelState &s, const std::vector<uint8_t> &line, uint32_t count) {
    if (s.halftoneLine == 0) {
        for (uint32_t i = 0; i < count; ++i) s.pixelPrev[i + 1] = line[i];
        s.pixelPrev[0] = s.pixelPrev[1];
    }
    for (uint32_t i = 0; i < count; ++i) s.pixelCur[i + 1] = line[i];
    s.pixelCur[0] = s.pixelCur[1];
    const std::vector<int> &U = s.pixelPrev, &S = s.pixelCur, &E = s.errorPrev;
    std::vector<int> &F = s.errorCur;
    std::vector<int> bits;
    for (uint32_t i = 0; i < count; ++i) {
        int sum = 7 * F[i] + 1 * E[i] + 5 * E[i + 1] + 3 * E[i + 2];
        int e = sum / 16;
        int c = S[i + 1], left = S[i], up = U[i + 1], upLeft = U[i];
        int edge = std::abs(c - left) + std::abs(c - up) + std::abs(upLeft - left) + std::abs(upLeft - up);
        if (edge > 70) e = 0;
        int v = c + e;
        if (v < 0) v = 0;
        if (v > 255) v = 255;
        int err;
        if (v < 128) {
            bits.push_back(1);
            err = v;
        } else {
            bits.push_back(0);
            err = v - 255;
        }
        F[i + 1] = err;
    }
    std::swap(s.errorPrev, s.errorCur);
    std::swap(s.pixelPrev, s.pixelCur);
    return packWhole(bits);
}

// One kept raw line (a copy of its whole slot) converted; the bytes to
// deliver (one plane in colour).
std::vector<uint8_t> convertLine(ModelState &s, std::vector<uint8_t> line) {
    const ModelGeometry &g = s.g;
    const uint32_t m = g.rawBytesPerLine - 1u;
    if (g.colourMode == 4) {
        if (m != g.outBytesPerLine / 3u) keepSamples(g, line, m);
    } else if (oneBitMode(g.colourMode)) {
        if (m == g.outBytesPerLine) {
            for (uint32_t i = 0; i < m; ++i) line[i] = static_cast<uint8_t>(~line[i]);
        } else {
            keepPixels(g, line, m);
        }
    } else if (m != g.outBytesPerLine) {
        keepSamples(g, line, m);
    }
    if (g.cropActive && g.cropCount != 0) {
        std::vector<uint8_t> moved(line.begin() + g.cropOffset, line.begin() + g.cropOffset + g.cropCount);
        for (size_t i = 0; i < moved.size(); ++i) line[i] = moved[i];
    }
    const uint32_t bytes = g.cropActive ? g.cropLineBytes : g.outBytesPerLine;
    if (g.halftoneMode != 0) {
        const uint32_t count = g.outBytesPerLine;
        std::vector<uint8_t> packed;
        if (g.halftoneMode == 1) {
            packed = modelDither(std::vector<uint8_t>(line.begin(), line.begin() + count), s.halftoneLine);
        } else if (g.halftoneMode == 2) {
            packed = diffuse(s, line, count);
        } else {
            std::vector<int> bits;
            for (uint32_t i = 0; i < count; ++i) bits.push_back(line[i] < 128 ? 1 : 0);
            packed = packWhole(bits);
        }
        s.halftoneLine += 1;
        packed.resize(bytes / 8);
        return packed;
    }
    const uint32_t length = g.colourMode == 4 ? bytes / 3 : bytes;
    return std::vector<uint8_t>(line.begin(), line.begin() + length);
}

}  // namespace

std::vector<uint8_t> modelDither(const std::vector<uint8_t> &samples, uint32_t lineNumber) {
    std::vector<int> bits;
    for (size_t i = 0; i < samples.size(); ++i)
        bits.push_back(samples[i] <= ditherThresholds[lineNumber % 8][i % 8] ? 1 : 0);
    return packWhole(bits);
}

std::vector<uint8_t> modelColourReduce(const std::vector<uint8_t> &interleaved, uint16_t reduce) {
    const size_t pixels = interleaved.size() / 3;
    if (reduce == 0) return interleaved;
    std::vector<uint8_t> out;
    if (reduce == 1) {
        for (size_t i = 0; i < pixels; ++i) out.push_back(interleaved[3 * i + 1]);
        return out;
    }
    std::vector<int> bits;
    for (size_t i = 0; i < pixels; ++i) bits.push_back(interleaved[3 * i + 1] < 128 ? 1 : 0);
    while (bits.size() % 8 != 0) bits.push_back(1);  // padding shows as set after the inversion
    return packWhole(bits);
}

std::vector<uint8_t> modelImage(const ModelGeometry &g, const std::vector<uint8_t> &raw) {
    ModelState s(g);
    std::vector<uint8_t> image;
    const size_t lines = raw.size() / g.rawBytesPerLine;
    auto rawLine = [&](size_t n) {
        return std::vector<uint8_t>(raw.begin() + n * g.rawBytesPerLine, raw.begin() + (n + 1) * g.rawBytesPerLine);
    };
    auto mark = [&](size_t n) { return n < g.vertical.size() ? g.vertical[n] : 0; };
    size_t marks = 0;
    if (g.colourMode != 4) {
        for (size_t n = g.leadLines; n < lines; ++n) {
            if (mark(marks++) == 0) continue;
            std::vector<uint8_t> out = convertLine(s, rawLine(n));
            image.insert(image.end(), out.begin(), out.end());
        }
        return image;
    }
    std::vector<uint8_t> colourLine(3u * g.rawBytesPerLine, 0);
    int plane = 2;
    bool keep = true;
    for (size_t n = g.leadLines; n < lines; ++n) {
        std::vector<uint8_t> samples = convertLine(s, rawLine(n));
        plane = (plane + 1) % 3;
        if (plane == 0) keep = mark(marks++) != 0;
        if (!keep) continue;
        for (size_t i = 0; i < samples.size(); ++i) colourLine[plane + 3 * i] = samples[i];
        if (plane == 2) {
            std::vector<uint8_t> line(colourLine.begin(), colourLine.begin() + 3 * samples.size());
            std::vector<uint8_t> out = modelColourReduce(line, g.colourReduce);
            image.insert(image.end(), out.begin(), out.end());
        }
    }
    return image;
}

}  // namespace testing_support
