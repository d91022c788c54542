// Line production of the chip model: what command 3 latches, and how one
// line is made from the scene row under the sensor: light and dark level,
// analog offset, noise, shading, the horizontal class reduction, and the
// 1-, 8- or 16-bit formatting with the lookup tables.
//
// A line is made row-wise with per-pixel constants computed when the scan is
// latched (the shading factors again after shading memory changes, the 1-bit
// thresholds after lookup memory changes), so the work per pixel is a few
// integer operations in loops the compiler vectorises (16-bit lanes, 256-bit
// vectors where the processor has them), and nothing is allocated per line.
// The noise of pixel x of line n comes from a fixed table walked from a start
// that a hash of (seed, scan number, n, channel) picks: the bytes of a scan
// depend on neither timing nor the way the FIFO is read.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "sim/chip_model.h"

namespace sim {

namespace {

constexpr uint32_t CLASS_DPI[8] = {600, 400, 300, 200, 150, 100, 75, 600};

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t noiseStart(const Chip &chip, int channel, uint64_t salt) {
    uint64_t key = chip.seed * 0x9E3779B97F4A7C15ull ^ mix(chip.scanNumber * 0x100000001B3ull + salt) ^
                   mix(chip.lineIndex * 4 + uint64_t(channel) + 0x51ED);
    return uint32_t(mix(key) % NOISE_TABLE_SIZE);
}

uint16_t pair(const uint8_t *r, int at) { return uint16_t(r[at] << 8 | r[at + 1]); }

uint32_t exposure(const uint8_t *r, int group, uint32_t d) {
    const uint32_t on = pair(r, 44 + 4 * group), off = pair(r, 46 + 4 * group);
    const uint32_t end = std::min(off, d);
    return end > on ? end - on : 0;
}

void refreshShading(Chip &chip) {
    const ScanSetup &s = chip.scan;
    const uint32_t width = s.windowEnd - s.windowStart;
    for (uint32_t p = 0; p < s.planes; ++p) {
        PlaneConstants &pc = chip.planes[p];
        const uint8_t *memory = chip.memory[pc.channel * 2 + 1].data();
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t x = s.windowStart + i;
            uint32_t d = 0, g = 0;
            // entries before the origin, or past the memory, leave the pixel alone
            if (x >= s.shadingOrigin && (x - s.shadingOrigin) * 2 + 1 < CHIP_SHADING_BYTES) {
                const uint32_t e = (x - s.shadingOrigin) * 2;
                const uint32_t word = uint32_t(memory[e]) << 8 | memory[e + 1];
                d = word >> 10;
                g = s.shadingShift ? word & 0x3FF : 0;
            }
            pc.shadeSub[i] = uint16_t(d);
            pc.shadeGain[i] = uint16_t(g << s.shadingGainShift);
        }
    }
    chip.shadingDirty = false;
}

// A 1-bit sample is 1 where the lookup output is 128 or more. When that flag
// only ever rises along the table (as with every table that does not fall),
// it is a comparison with the first level that sets it.
void refreshThresholds(Chip &chip) {
    const ScanSetup &s = chip.scan;
    for (uint32_t p = 0; p < s.planes; ++p) {
        PlaneConstants &pc = chip.planes[p];
        const uint8_t *lut = chip.memory[pc.channel * 2].data();
        int32_t first = 1024;
        bool rising = true;
        for (int32_t level = 0; level < 1024; ++level) {
            const bool set = lut[level] >= 128;
            if (set && first == 1024) first = level;
            if (!set && first != 1024) rising = false;
        }
        pc.bitThreshold = rising ? first : -1;
    }
    chip.lutDirty = false;
}

// Everything one plane of one line needs after the scene row is read.
struct PlaneJob {
    const uint16_t *refl;
    const int16_t *base;
    const uint16_t *gain;
    const int16_t *noise;
    const uint16_t *shadeSub;       // null: shading off
    const uint16_t *shadeGain;
    uint16_t shadeLevelScale;
    bool narrow;                    // the 16-bit lanes are exact for this scan
    uint32_t width, classDpi, samples, depth, planeBytes;
    const uint8_t *lut;
    int32_t bitThreshold;
    const uint8_t *low;             // 16 bits: the noise of the two low bits
    uint16_t *levels;
    uint16_t *reduced;
    uint8_t *flags;
    uint8_t *out;
};

#define SIM_KERNEL [[gnu::always_inline]] inline

// The light, gain x reflectance / 1024 in 1/16 level, is put together in 16
// bits from the two halves of gain x (reflectance x 8): the high half is the
// light / 8, the top three bits of the low half are its last three bits.
// Light beyond LIGHT_CAP_HI x 8 clips every pixel whatever its dark level,
// offset and noise (scanLatch checks that bound for the scan's constants), so
// the high half is capped there and every sum stays within 16 bits.
constexpr uint32_t LIGHT_CAP_HI = 3000;
constexpr int32_t LIGHT_CAP = LIGHT_CAP_HI * 8 + 7;

// Level of every window pixel of one plane: light and dark level, analog
// offset and noise, clipped to 10 bits, then shading when it is on:
// w = max(v - d, 0), and w x (u + g) / u = w + w x g / u, where w x g / u
// is the high half of (w x levelScale) x (g x 2^gainShift) (scanLatch picks
// the two so that u x levelScale x 2^gainShift = 65536). Plain integer loops
// over arrays, in 16-bit lanes, which the compiler vectorises. base already
// holds the rounding half (+8 in 1/16 level).
template <bool SHADED>
SIM_KERNEL void levelsNarrow(const uint16_t *__restrict refl, const int16_t *__restrict base,
                             const uint16_t *__restrict gain, const int16_t *__restrict noise,
                             const uint16_t *__restrict sub, const uint16_t *__restrict shadeGain,
                             uint16_t levelScale, size_t width, uint16_t *__restrict levels) {
    for (size_t i = 0; i < width; ++i) {
        uint16_t r = refl[i];
        r = r > REFLECTANCE_ONE ? uint16_t(REFLECTANCE_ONE) : r;
        const uint16_t r8 = uint16_t(r << 3);
        uint16_t high = uint16_t((uint32_t(gain[i]) * r8) >> 16);
        const uint16_t low = uint16_t(uint32_t(gain[i]) * r8);
        high = high > LIGHT_CAP_HI ? uint16_t(LIGHT_CAP_HI) : high;
        const int16_t light = int16_t(uint16_t(high << 3) | uint16_t(low >> 13));
        int16_t v = int16_t(int16_t(base[i] + noise[i] + light) >> 4);
        v = v < 0 ? int16_t(0) : v > 1023 ? int16_t(1023) : v;
        if (SHADED) {
            const uint16_t level = uint16_t(v);
            const uint16_t w = level > sub[i] ? uint16_t(level - sub[i]) : uint16_t(0);
            const uint16_t scaled = uint16_t(w * levelScale);
            const uint16_t gained = uint16_t((uint32_t(scaled) * shadeGain[i]) >> 16);
            const uint16_t m = uint16_t(w + gained);
            levels[i] = m > 1023 ? uint16_t(1023) : m;
        } else {
            levels[i] = uint16_t(v);
        }
    }
}

// The same in 32 bits, for constants outside the 16-bit bound.
SIM_KERNEL void levelsWide(const PlaneJob &job) {
    for (size_t i = 0; i < job.width; ++i) {
        const uint32_t r = std::min<uint32_t>(job.refl[i], REFLECTANCE_ONE);
        const int32_t light16 = int32_t((uint32_t(job.gain[i]) * r) >> 10);
        int32_t v = std::clamp((int32_t(job.base[i]) + job.noise[i] + light16) >> 4, 0, 1023);
        if (job.shadeSub) {
            const int32_t w = std::max(v - int32_t(job.shadeSub[i]), 0);
            v = std::min(w + int32_t((uint32_t(w) * job.shadeLevelScale * job.shadeGain[i]) >> 16), 1023);
        }
        job.levels[i] = uint16_t(v);
    }
}

// Class reduction where every sample covers N window pixels: the rounded
// mean. The chip's reciprocal arithmetic, (sum x (2^20 / N + 1)) >> 20, is
// the exact quotient for every sum of N 10-bit levels, so it is written as
// one (a division by a constant the compiler turns into multiplications).
template <uint32_t N>
SIM_KERNEL void reduceBy(const uint16_t *__restrict levels, size_t samples, uint16_t *__restrict out) {
    for (size_t j = 0; j < samples; ++j) {
        uint16_t sum = N / 2;  // at most 8 x 1023 + 4
        for (size_t k = 0; k < N; ++k) sum = uint16_t(sum + levels[j * N + k]);
        out[j] = uint16_t(sum / N);
    }
}

// 400 dpi: samples alternate between one pixel and the rounded mean of two
// (sample j starts at pixel j x 3 / 2).
SIM_KERNEL void reduce400(const uint16_t *__restrict levels, size_t samples, uint16_t *__restrict out) {
    size_t j = 0;
    for (; j + 1 < samples; j += 2) {
        const uint16_t *l = levels + j / 2 * 3;
        out[j] = l[0];
        out[j + 1] = uint16_t((l[1] + l[2] + 1u) / 2);
    }
    if (j < samples) out[j] = levels[j / 2 * 3];
}

// Samples of one plane from its window levels (the levels themselves at 600).
SIM_KERNEL const uint16_t *reduce(const PlaneJob &job) {
    switch (job.classDpi) {
    case 400: reduce400(job.levels, job.samples, job.reduced); return job.reduced;
    case 300: reduceBy<2>(job.levels, job.samples, job.reduced); return job.reduced;
    case 200: reduceBy<3>(job.levels, job.samples, job.reduced); return job.reduced;
    case 150: reduceBy<4>(job.levels, job.samples, job.reduced); return job.reduced;
    case 100: reduceBy<6>(job.levels, job.samples, job.reduced); return job.reduced;
    case 75: reduceBy<8>(job.levels, job.samples, job.reduced); return job.reduced;
    default: return job.levels;
    }
}

// 1 bit: one byte per 0/1 flag in `flags` (zero past the last sample), packed
// eight at a time with the most significant bit first. The multiplication
// gathers byte k of a little-endian word into bit 7 - k of the top byte; no
// two partial products overlap, so nothing carries.
SIM_KERNEL void packBits(const uint8_t *__restrict flags, size_t bytes, uint8_t *__restrict out) {
    for (size_t b = 0; b < bytes; ++b) {
        const uint8_t *f = flags + 8 * b;
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t word;
            std::memcpy(&word, f, 8);
            out[b] = uint8_t((word * 0x8040201008040201ull) >> 56);
        } else {
            out[b] = uint8_t(f[0] << 7 | f[1] << 6 | f[2] << 5 | f[3] << 4 | f[4] << 3 | f[5] << 2 |
                             f[6] << 1 | f[7]);
        }
    }
}

SIM_KERNEL void format(const PlaneJob &job, const uint16_t *__restrict samples) {
    const size_t count = job.samples;
    const uint8_t *__restrict lut = job.lut;
    uint8_t *__restrict out = job.out;
    if (job.depth == 8) {
        for (size_t j = 0; j < count; ++j) out[j] = lut[samples[j]];
        out[count] = 0;
    } else if (job.depth == 1) {
        uint8_t *__restrict flags = job.flags;
        if (job.bitThreshold >= 0) {
            const uint16_t threshold = uint16_t(job.bitThreshold);
            for (size_t j = 0; j < count; ++j) flags[j] = samples[j] >= threshold;
        } else {
            for (size_t j = 0; j < count; ++j) flags[j] = lut[samples[j]] >> 7;
        }
        std::memset(flags + count, 0, 8);
        packBits(flags, job.planeBytes, out);
    } else {
        const uint8_t *__restrict low = job.low;
        for (size_t j = 0; j < count; ++j) {
            const uint16_t v = uint16_t(samples[j] * 4 + low[j]);
            if constexpr (std::endian::native == std::endian::little) {
                const uint16_t swapped = uint16_t(v << 8 | v >> 8);
                std::memcpy(out + 2 * j, &swapped, 2);
            } else {
                std::memcpy(out + 2 * j, &v, 2);
            }
        }
        out[2 * count] = out[2 * count + 1] = 0;
    }
}

SIM_KERNEL void planeWork(const PlaneJob &job) {
    if (!job.narrow) levelsWide(job);
    else if (job.shadeSub)
        levelsNarrow<true>(job.refl, job.base, job.gain, job.noise, job.shadeSub, job.shadeGain,
                           job.shadeLevelScale, job.width, job.levels);
    else
        levelsNarrow<false>(job.refl, job.base, job.gain, job.noise, nullptr, nullptr, 1, job.width, job.levels);
    format(job, reduce(job));
}

#undef SIM_KERNEL

// The same code compiled twice: for the baseline instruction set and, where
// the processor has them, for 256-bit vectors.
void planePortable(const PlaneJob &job) { planeWork(job); }

#if defined(__x86_64__) && !defined(__AVX2__)
[[gnu::target("avx2")]] void planeAvx2(const PlaneJob &job) { planeWork(job); }

void producePlane(const PlaneJob &job) {
    if (__builtin_cpu_supports("avx2")) planeAvx2(job);
    else planePortable(job);
}
#else
void producePlane(const PlaneJob &job) { planePortable(job); }
#endif

}  // namespace

void scanLatch(Chip &chip) {
    const uint8_t *r = chip.registers;
    ScanSetup s;
    s.colour = r[38] == 21;
    s.planes = s.colour ? 3 : 1;
    switch (r[9] & 0x38) {
    case 0x00: s.depth = 1; break;
    case 0x38: s.depth = 16; break;
    case 0x18: s.depth = 8; break;
    default:
        s.depth = 8;
        chipNote(chip, "register 9 sample bits 0x%02x not modelled; 8 bits taken", r[9] & 0x38);
        break;
    }
    if ((r[9] & 7) == 7) chipNote(chip, "register 9 class 7 not modelled; 600 dpi taken");
    s.classDpi = CLASS_DPI[r[9] & 7];
    s.windowStart = std::min<uint32_t>(pair(r, 34), SENSOR_PIXELS);
    s.windowEnd = std::min<uint32_t>(pair(r, 36), SENSOR_PIXELS);
    if (pair(r, 36) > SENSOR_PIXELS) chipNote(chip, "line window ends past the sensor; cut at %u", SENSOR_PIXELS);
    if (s.windowEnd < s.windowStart) {
        chipNote(chip, "line window ends before it starts; no samples");
        s.windowEnd = s.windowStart;
    }
    const uint32_t width = s.windowEnd - s.windowStart;
    s.samples = width * s.classDpi / 600;
    s.planeBytes = s.depth == 1 ? s.samples / 8 + 1 : s.depth == 8 ? s.samples + 1 : 2 * s.samples + 2;
    s.lineBytes = s.planeBytes * s.planes;

    const LineTiming timing = chipLineTiming(r);
    s.resolution = chipMotorResolution(pair(r, 70), timing.d, s.colour);
    s.pitch = pair(r, 72) == 0 ? 0 : 1200 / s.resolution;
    s.startY = std::min<uint32_t>(pair(r, 74), FAR_END_Y);
    s.periodTicks = std::max<uint32_t>((timing.a * timing.d) & 0xFFFF, 1);
    s.capacity = r[78] == 0 ? CHIP_FIFO_BYTES
                            : std::min(CHIP_FIFO_BYTES, std::max<uint32_t>(r[78] * 1024u, s.lineBytes + 2048));
    for (int c = 0; c < 3; ++c) {
        const uint8_t o = r[56 + c];
        s.offset[c] = (o & 0x20) ? -int32_t(o & 0x1F) : int32_t(o & 0x1F);
    }
    uint32_t lit[3];
    for (int g = 0; g < 3; ++g) {
        lit[g] = LAMP_4096[g] * exposure(r, g, timing.d);
        if (g == chip.faults.deadLamp) lit[g] = 0;
        if (g == chip.faults.stuckLamp) lit[g] = LAMP_4096[g] * timing.d;
    }
    if (s.colour) {
        for (int c = 0; c < 3; ++c) s.lampExposure[c] = lit[c];
    } else {
        s.lampExposure[0] = lit[0] + lit[1] + lit[2];
    }
    s.shadingMode = r[62];
    s.shadingOrigin = pair(r, 30);
    switch (s.shadingMode) {
    case 0: break;
    case 16: s.shadingActive = true; break;
    case 24: s.shadingActive = true; s.shadingShift = 11; break;
    case 25: s.shadingActive = true; s.shadingShift = 10; break;
    case 26: s.shadingActive = true; s.shadingShift = 9; break;
    default: chipNote(chip, "register 62 value %u not modelled; shading off", s.shadingMode); break;
    }
    if (s.shadingShift) {
        // g (10 bits) x 2^gainShift stays within 16 bits
        s.shadingGainShift = std::min<uint32_t>(6, 16 - s.shadingShift);
        s.shadingLevelScale = uint16_t(1u << (16 - s.shadingShift - s.shadingGainShift));
    }
    chip.scan = s;

    int32_t baseLow = INT16_MAX, baseHigh = INT16_MIN;
    for (uint32_t p = 0; p < s.planes; ++p) {
        PlaneConstants &pc = chip.planes[p];
        pc.channel = s.colour ? int(p) : 2;
        pc.sceneChannel = s.colour ? int(p) : 1;
        const int32_t offset16 = s.offset[pc.channel] * 4 * 16;
        // gain: lamp (1/4096) x exposure x sensitivity (1/4096), in 1/4 level
        // per unit of reflectance; a cap of 16383 levels is far past clipping
        const uint64_t lamp = s.lampExposure[p];
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t x = s.windowStart + i;
            // A dead pixel sits far below the range: 0 whatever the noise.
            const int32_t base = int(x) == chip.faults.deadPixel ? -4096 : chip.dark16[pc.channel][x] + offset16 + 8;
            pc.base16[i] = int16_t(base);
            baseLow = std::min(baseLow, base);
            baseHigh = std::max(baseHigh, base);
            const uint64_t gain = int(x) == chip.faults.deadPixel
                                      ? 0
                                      : (lamp * chip.sens4096[pc.channel][x] * 4 + (1ull << 23)) >> 24;
            pc.gain4[i] = uint16_t(std::min<uint64_t>(gain, 65535));
        }
    }
    // 16-bit lanes hold every sum, and capped light still clips to 1023
    chip.scan.narrow = baseHigh + chip.noiseMax16 + LIGHT_CAP <= INT16_MAX &&
                       (baseLow + chip.noiseMin16 + LIGHT_CAP - 7) >> 4 >= 1023;
    chip.shadingDirty = true;
    chip.lutDirty = true;
}

void scanProduceLine(Chip &chip, uint8_t *out) {
    const ScanSetup &s = chip.scan;
    if (s.shadingActive && chip.shadingDirty) refreshShading(chip);
    if (s.depth == 1 && chip.lutDirty) refreshThresholds(chip);
    const uint32_t width = s.windowEnd - s.windowStart;
    uint32_t y = chip.y;
    if (s.colour) y = y >= COLOUR_LINE_LEAD ? y - COLOUR_LINE_LEAD : 0;
    PlaneJob job{};
    job.refl = chip.reflectance.data();
    job.shadeLevelScale = s.shadingLevelScale;
    job.narrow = s.narrow;
    job.width = width;
    job.classDpi = s.classDpi;
    job.samples = s.samples;
    job.depth = s.depth;
    job.planeBytes = s.planeBytes;
    job.levels = chip.levels.data();
    job.reduced = chip.samples.data();
    job.flags = chip.flags.data();
    for (uint32_t p = 0; p < s.planes; ++p) {
        const PlaneConstants &pc = chip.planes[p];
        if (chip.faults.noStrip && y >= STRIP_START_Y && y < STRIP_END_Y)
            std::fill_n(chip.reflectance.data(), width, HOUSING_REFLECTANCE);
        else
            sceneRow(*chip.scene, y, pc.sceneChannel, s.windowStart, width, chip.reflectance.data());
        job.base = pc.base16.data();
        job.gain = pc.gain4.data();
        job.noise = chip.noise16.data() + noiseStart(chip, pc.channel, 0);
        job.shadeSub = s.shadingActive ? pc.shadeSub.data() : nullptr;
        job.shadeGain = pc.shadeGain.data();
        job.lut = chip.memory[pc.channel * 2].data();
        job.bitThreshold = pc.bitThreshold;
        job.low = s.depth == 16 ? chip.noiseLow.data() + noiseStart(chip, pc.channel, 0x10B) : nullptr;
        job.out = out + p * s.planeBytes;
        producePlane(job);
    }
}

}  // namespace sim
