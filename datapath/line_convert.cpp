// The in-place line conversions of line assembly. Every kernel reads each
// source byte before it writes the output byte at or before it, so a line is
// converted inside its own ring slot (or the colour line) without a second
// buffer; bits are packed most significant first throughout.
#include "datapath/line_convert.h"

#include <bit>
#include <cstring>
#include <immintrin.h>

#include "setup/scan_setup.h"

const uint8_t ditherMatrix[8][8] = {
    {225, 156, 71, 21, 64, 91, 134, 230},
    {148, 115, 93, 74, 78, 95, 110, 140},
    {86, 97, 104, 175, 194, 117, 100, 90},
    {15, 83, 125, 235, 212, 159, 66, 38},
    {63, 79, 131, 204, 237, 152, 70, 60},
    {76, 94, 108, 137, 144, 112, 92, 73},
    {170, 121, 102, 91, 88, 98, 106, 179},
    {221, 162, 68, 58, 25, 95, 128, 153},
};

namespace {

constexpr uint16_t LINE_ART_MODE = 0;
constexpr uint16_t HALFTONE_MODE = 1;
constexpr uint16_t DITHER = 1;
constexpr uint16_t DIFFUSION = 2;
// Above this sum of neighbour differences a pixel is taken to sit on an
// edge, and carrying error across it would smear the edge.
constexpr int EDGE_LIMIT = 70;

// Error diffusion after the carried error is added: a sample plus an error
// of at most 127 either way (every error is a value below 128, or a value of
// 128 or more minus 255) lies in -127..382. For each such value the table
// holds the error it leaves once clamped to 0..255 and thresholded at 128,
// and seven times that error (the weight of the left neighbour).
constexpr int MIN_DIFFUSED = -127;
constexpr int MAX_DIFFUSED = 255 + 127;

struct DiffusionStep {
    int16_t error;
    int16_t error7;
};

struct DiffusionTable {
    DiffusionStep steps[MAX_DIFFUSED - MIN_DIFFUSED + 1];
    constexpr DiffusionTable() : steps{} {
        for (int value = MIN_DIFFUSED; value <= MAX_DIFFUSED; ++value) {
            const int clamped = value < 0 ? 0 : (value > 255 ? 255 : value);
            const int error = clamped < 128 ? clamped : clamped - 255;
            steps[value - MIN_DIFFUSED] = {static_cast<int16_t>(error), static_cast<int16_t>(7 * error)};
        }
    }
    constexpr const DiffusionStep &operator[](int index) const { return steps[index]; }
};

constexpr DiffusionTable diffusionSteps;

int absolute(int value) {
    return value < 0 ? -value : value;
}

// Bit 7 of eight bytes gathered into one byte, the first byte's bit as the
// most significant: a multiply moves every top bit into the highest byte.
static_assert(std::endian::native == std::endian::little, "topBits reads eight samples as one word");

uint32_t topBits(const uint8_t *bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    word &= 0x8080808080808080ull;
    // Little-endian load: after the shift byte b's flag is bit 8b, and the
    // term 2^(63 - 9b) of the multiplier moves it to bit 63 - b; no two
    // terms meet in one bit, so nothing carries.
    return static_cast<uint32_t>(((word >> 7) * 0x8040201008040201ull) >> 56);
}

}  // namespace

uint32_t compactBytes(uint8_t *line, const ScaleEntry *keep, uint32_t m) {
    uint32_t write = 0;
    for (uint32_t i = 0; i < m; ++i) {
        line[write] = line[i];
        write += keep[i] != 0;
    }
    return write;
}

uint32_t compactBits(uint8_t *line, const ScaleEntry *keep, uint32_t m) {
    uint32_t write = 0;
    uint32_t bits = 0;
    uint32_t collected = 0;
    for (uint32_t k = 0; k < m; ++k) {
        // The byte is held in a register: the store below may overwrite it.
        const uint32_t source = line[k];
        const ScaleEntry *marks = keep + 8 * k;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            const uint32_t kept = marks[bit] != 0;
            const uint32_t pixel = (source >> (7 - bit)) & 1u;
            bits = kept ? (bits << 1) | pixel : bits;
            collected += kept;
            if (collected == 8) {
                line[write++] = static_cast<uint8_t>(~bits);
                bits = 0;
                collected = 0;
            }
        }
    }
    return write;
}

void invertBytes(uint8_t *line, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) line[i] = static_cast<uint8_t>(~line[i]);
}

void ditherLine(uint8_t *line, uint32_t count, uint32_t lineNumber) {
    const uint8_t *threshold = ditherMatrix[lineNumber & 7];
    const uint32_t whole = count / 8;
    for (uint32_t j = 0; j < whole; ++j) {
        const uint8_t *samples = line + 8 * j;
        uint32_t byte = 0;
        for (uint32_t b = 0; b < 8; ++b) byte |= uint32_t(samples[b] <= threshold[b]) << (7 - b);
        line[j] = static_cast<uint8_t>(byte);
    }
    // The incomplete last byte is built like the others; it is never delivered.
    const uint32_t rest = count % 8;
    if (rest != 0) {
        const uint8_t *samples = line + 8 * whole;
        uint32_t byte = 0;
        for (uint32_t b = 0; b < rest; ++b) byte |= uint32_t(samples[b] <= threshold[b]) << (7 - b);
        line[whole] = static_cast<uint8_t>(byte);
    }
}

void thresholdLine(uint8_t *line, uint32_t count) {
    const uint32_t whole = count / 8;
    for (uint32_t j = 0; j < whole; ++j) line[j] = static_cast<uint8_t>(~topBits(line + 8 * j));
    // An incomplete last byte keeps its bright bits uninverted; it is never
    // delivered.
    const uint32_t rest = count % 8;
    if (rest != 0) {
        const uint8_t *samples = line + 8 * whole;
        uint32_t byte = 0;
        for (uint32_t b = 0; b < rest; ++b) byte |= uint32_t(samples[b] >> 7) << (7 - b);
        line[whole] = static_cast<uint8_t>(byte);
    }
}

void diffuseLine(uint8_t *line, uint32_t count, const DiffusionRows &rows, bool firstLine) {
    if (count == 0) return;
    const int16_t *above = rows.errorPrev;
    int16_t *errors = rows.errorCur;
    const uint8_t *up = rows.pixelPrev;
    uint8_t *samples = rows.pixelCur;
    if (firstLine) {
        std::memcpy(rows.pixelPrev + 1, line, count);
        rows.pixelPrev[0] = rows.pixelPrev[1];
    }
    std::memcpy(samples + 1, line, count);
    samples[0] = samples[1];

    // The error of the left neighbour (as 7 x error, ready for the next sum)
    // and the three errors above are carried in registers from one pixel to
    // the next; the chain from one pixel's error to the next one's is what
    // sets the speed, so clamping and thresholding are one table lookup.
    int left7 = 7 * errors[0];
    int aboveLeft = above[0];
    int aboveHere = above[1];
    int pixelLeft = samples[0];
    int upLeft = up[0];
    uint32_t byte = 0;
    uint32_t filled = 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int aboveRight = above[i + 2];
        const int centre = samples[i + 1];
        const int upHere = up[i + 1];
        const int edge = absolute(centre - pixelLeft) + absolute(centre - upHere) + absolute(upLeft - pixelLeft) +
                         absolute(upLeft - upHere);
        const int keepCarried = edge > EDGE_LIMIT ? 0 : -1;
        const int carried = ((left7 + aboveLeft + 5 * aboveHere + 3 * aboveRight) / 16) & keepCarried;
        const int value = centre + carried;
        const DiffusionStep &step = diffusionSteps[value - MIN_DIFFUSED];
        errors[i + 1] = step.error;
        left7 = step.error7;
        byte = (byte << 1) | uint32_t(value < 128);
        if (++filled == 8) {
            line[out++] = static_cast<uint8_t>(byte);
            byte = 0;
            filled = 0;
        }
        aboveLeft = aboveHere;
        aboveHere = aboveRight;
        pixelLeft = centre;
        upLeft = upHere;
    }
    if (filled != 0) line[out] = static_cast<uint8_t>(byte << (8 - filled));
}

namespace {

// Byte shuffles that spread 16 samples of plane p over the 48 bytes of 16
// pixels: for output vector j, byte q takes sample (16 j + q - p) / 3 when
// 16 j + q is p mod 3, and is cleared (0x80) otherwise.
struct InterleaveMasks {
    uint8_t spread[3][3][16];
    constexpr InterleaveMasks() : spread{} {
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < 3; ++j)
                for (int q = 0; q < 16; ++q) {
                    const int position = 16 * j + q;
                    spread[p][j][q] = static_cast<uint8_t>(position % 3 == p ? (position - p) / 3 : 0x80);
                }
    }
};

constexpr InterleaveMasks interleaveMasks;

void interleaveScalar(uint8_t *colourLine, const uint8_t *samples, uint32_t plane, uint32_t first, uint32_t length) {
    uint8_t *target = colourLine + plane;
    for (uint32_t i = first; i < length; ++i) target[3 * i] = samples[i];
}

// 16 samples at a time: each 48-byte group of the colour line is read,
// the plane's bytes are shuffled into their places and the other planes'
// bytes kept.
__attribute__((target("ssse3"))) void interleaveShuffled(uint8_t *colourLine, const uint8_t *samples, uint32_t plane,
                                                         uint32_t length) {
    const uint32_t blocks = length / 16;
    __m128i spread[3], others[3];
    for (int j = 0; j < 3; ++j) {
        spread[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(interleaveMasks.spread[plane][j]));
        // Bytes whose mask is 0x80 belong to the other planes.
        others[j] = _mm_cmpeq_epi8(spread[j], _mm_set1_epi8(static_cast<char>(0x80)));
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + 16 * b));
        __m128i *group = reinterpret_cast<__m128i *>(colourLine + 48 * b);
        for (int j = 0; j < 3; ++j) {
            const __m128i kept = _mm_and_si128(_mm_loadu_si128(group + j), others[j]);
            _mm_storeu_si128(group + j, _mm_or_si128(kept, _mm_shuffle_epi8(values, spread[j])));
        }
    }
    interleaveScalar(colourLine, samples, plane, 16 * blocks, length);
}

// Asked once at load; the library's own initialisers may run before the
// compiler runtime has looked at the processor, so it is asked to first.
bool processorHasShuffle() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

const bool hasShuffle = processorHasShuffle();

}  // namespace

void interleavePlane(uint8_t *colourLine, const uint8_t *samples, uint32_t plane, uint32_t length) {
    if (hasShuffle) interleaveShuffled(colourLine, samples, plane, length);
    else interleaveScalar(colourLine, samples, plane, 0, length);
}

uint32_t reduceColourLine(uint8_t *line, uint32_t bytes, uint16_t reduce) {
    const uint32_t pixels = bytes / 3;
    if (reduce == 0) return bytes;
    if (reduce == 1) {
        for (uint32_t i = 0; i < pixels; ++i) line[i] = line[3 * i + 1];
        return pixels;
    }
    // A set bit marks a middle component below 128 (dark); the padding bits
    // of a last incomplete byte come out set.
    uint32_t byte = 0;
    uint32_t filled = 0;
    uint32_t out = 0;
    for (uint32_t i = 0; i < pixels; ++i) {
        byte = (byte << 1) | (line[3 * i + 1] >> 7);
        if (++filled == 8) {
            line[out++] = static_cast<uint8_t>(~byte);
            byte = 0;
            filled = 0;
        }
    }
    if (filled != 0) line[out++] = static_cast<uint8_t>(~(byte << (8 - filled)));
    return out;
}

uint32_t reduceMiddlePlane(uint8_t *out, const uint8_t *middle, uint32_t pixels, uint16_t reduce) {
    if (reduce == 1) {
        std::memcpy(out, middle, pixels);
        return pixels;
    }
    const uint32_t whole = pixels / 8;
    for (uint32_t j = 0; j < whole; ++j) out[j] = static_cast<uint8_t>(~topBits(middle + 8 * j));
    const uint32_t rest = pixels % 8;
    if (rest == 0) return whole;
    uint32_t byte = 0;
    for (uint32_t b = 0; b < rest; ++b) byte |= uint32_t(middle[8 * whole + b] >> 7) << (7 - b);
    out[whole] = static_cast<uint8_t>(~byte);
    return whole + 1;
}

// Image mode 5 is compacted as bytes, like 2 and 3. Its table is built from
// the one-bit counts (eight marks per raw byte), but a table of 8n sources
// and 8m outputs begins with the table of n and m, so the first m marks
// keep exactly the samples a byte-count table would.
void scaleLine(uint8_t *line) {
    const ScanWorkingState &scan = shared().scan;
    const uint32_t m = scan.rawBytesPerLine - 1u;
    const uint16_t mode = scan.colourMode;
    if (mode == COLOUR_MODE) {
        if (m != scan.outBytesPerLine / 3u) compactBytes(line, scan.hScaleTable, m);
    } else if (mode == LINE_ART_MODE || mode == HALFTONE_MODE) {
        if (m == scan.outBytesPerLine) invertBytes(line, m);
        else compactBits(line, scan.hScaleTable, m);
    } else if (m != scan.outBytesPerLine) {
        compactBytes(line, scan.hScaleTable, m);
    }
}

void cropLine(uint8_t *line) {
    // Front to back with the source behind the target: what memmove does.
    // The span lies inside the scaled line (scanLayoutFits).
    const CropSpan crop = cropSpan(shared().scan);
    if (crop.bytes != 0) std::memmove(line, line + crop.offset, crop.bytes);
}

void halftoneLine(uint8_t *line) {
    ScanWorkingState &scan = shared().scan;
    const uint32_t count = scan.outBytesPerLine;
    if (scan.halftoneMode == DITHER) {
        ditherLine(line, count, scan.halftoneLine);
    } else if (scan.halftoneMode == DIFFUSION) {
        DiffusionRows rows{scan.errorRowPrev, scan.errorRowCur, scan.pixelRowPrev, scan.pixelRowCur};
        diffuseLine(line, count, rows, scan.halftoneLine == 0);
        scan.errorRowPrev = rows.errorCur;
        scan.errorRowCur = rows.errorPrev;
        scan.pixelRowPrev = rows.pixelCur;
        scan.pixelRowCur = rows.pixelPrev;
    } else {
        thresholdLine(line, count);
    }
    scan.halftoneLine = static_cast<uint16_t>(scan.halftoneLine + 1);
}
