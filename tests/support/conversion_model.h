// A plain model of line assembly for the tests: from the raw byte stream of
// a scan and its geometry it computes, line by line with copies and no
// in-place tricks, the bytes a front end must receive. It shares no code
// with the library.
#pragma once
#include <cstdint>
#include <vector>

namespace testing_support {

struct ModelGeometry {
    uint16_t colourMode = 2;       // 4 colour, 0/1 one bit, else one byte per sample
    uint16_t rawBytesPerLine = 0;  // one raw line (one plane in colour)
    uint16_t outBytesPerLine = 0;
    uint16_t leadLines = 0;        // raw lines (planes) dropped first
    uint16_t halftoneMode = 0;
    uint16_t colourReduce = 0;
    bool cropActive = false;
    uint16_t cropOffset = 0;
    uint16_t cropCount = 0;
    uint16_t cropLineBytes = 0;
    std::vector<uint8_t> horizontal;  // keep marks per raw sample (per raw pixel in 1-bit modes)
    std::vector<uint8_t> vertical;    // keep marks per raw line after the lead lines (colour: per colour line)
};

// The delivered byte stream of every line the raw stream completes.
std::vector<uint8_t> modelImage(const ModelGeometry &geometry, const std::vector<uint8_t> &raw);

// Single conversions, for worked examples.
std::vector<uint8_t> modelDither(const std::vector<uint8_t> &samples, uint32_t lineNumber);
std::vector<uint8_t> modelColourReduce(const std::vector<uint8_t> &interleaved, uint16_t reduce);

}  // namespace testing_support
