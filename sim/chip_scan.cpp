// Line production of the chip model: what command 3 latches, and how one
// line is made from the scene row under the sensor: light and dark level,
// analog offset, noise, shading, the horizontal class reduction, and the
// 1-, 8- or 16-bit formatting with the lookup tables.
//
// A line is made row-wise with per-pixel constants computed when the scan is
// latched (and the shading factors again after shading memory changes), so
// the work per pixel is a few integer operations and nothing is allocated
// per line. The noise of pixel x of line n comes from a fixed table walked
// from a start that a hash of (seed, scan number, n, channel) picks: the
// bytes of a scan depend on neither timing nor the way the FIFO is read.
#include <algorithm>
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
                g = word & 0x3FF;
            }
            pc.shadeSub[i] = uint16_t(d);
            pc.shadeMul[i] = uint16_t(s.shadingShift ? (1u << s.shadingShift) + g : 1);
        }
    }
    chip.shadingDirty = false;
}

// Rounded mean of n (1..8) values without a division per sample.
constexpr uint32_t RECIPROCAL[9] = {0, 1u << 20, (1u << 20) / 2 + 1, (1u << 20) / 3 + 1, (1u << 20) / 4 + 1,
                                    (1u << 20) / 5 + 1, (1u << 20) / 6 + 1, (1u << 20) / 7 + 1,
                                    (1u << 20) / 8 + 1};

// Levels of the samples of one plane, in place at the front of `levels`.
void reduce(Chip &chip, uint16_t *levels) {
    const ScanSetup &s = chip.scan;
    if (s.classDpi == 600) return;
    const uint32_t *first = chip.sampleFirst.data();
    const uint32_t samples = s.samples;
    for (uint32_t j = 0; j < samples; ++j) {
        const uint32_t a = first[j], b = first[j + 1], n = b - a;
        uint32_t sum = n / 2;
        for (uint32_t i = a; i < b; ++i) sum += levels[i];
        levels[j] = uint16_t(n == 1 ? levels[a] : (uint64_t(sum) * RECIPROCAL[n]) >> 20);
    }
}

void format(const Chip &chip, const PlaneConstants &pc, const uint16_t *levels, uint8_t *out) {
    const ScanSetup &s = chip.scan;
    const uint32_t samples = s.samples;  // a local: the stores below may not alias it
    const uint8_t *lut = chip.memory[pc.channel * 2].data();
    if (s.depth == 8) {
        for (uint32_t j = 0; j < samples; ++j) out[j] = lut[levels[j]];
        out[samples] = 0;
    } else if (s.depth == 1) {
        std::memset(out, 0, s.planeBytes);
        for (uint32_t j = 0; j < samples; ++j)
            if (lut[levels[j]] >= 128) out[j >> 3] |= uint8_t(0x80 >> (j & 7));
    } else {
        const uint8_t *low = chip.noiseLow.data() + noiseStart(chip, pc.channel, 0x10B);
        for (uint32_t j = 0; j < samples; ++j) {
            const uint32_t v = uint32_t(levels[j]) * 4 + low[j];
            out[2 * j] = uint8_t(v >> 8);
            out[2 * j + 1] = uint8_t(v);
        }
        out[2 * samples] = out[2 * samples + 1] = 0;
    }
}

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
    for (int g = 0; g < 3; ++g) lit[g] = LAMP_4096[g] * exposure(r, g, timing.d);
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
    chip.scan = s;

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
            pc.base16[i] = int16_t(chip.dark16[pc.channel][x] + offset16);
            const uint64_t gain = (lamp * chip.sens4096[pc.channel][x] * 4 + (1ull << 23)) >> 24;
            pc.gain4[i] = uint16_t(std::min<uint64_t>(gain, 65535));
        }
    }
    chip.sampleFirst.resize(s.samples + 1);
    for (uint32_t j = 0; j <= s.samples; ++j) chip.sampleFirst[j] = j * 600 / s.classDpi;
    chip.shadingDirty = true;
}

void scanProduceLine(Chip &chip, uint8_t *out) {
    const ScanSetup &s = chip.scan;
    if (s.shadingActive && chip.shadingDirty) refreshShading(chip);
    const uint32_t width = s.windowEnd - s.windowStart;
    uint32_t y = chip.y;
    if (s.colour) y = y >= COLOUR_LINE_LEAD ? y - COLOUR_LINE_LEAD : 0;
    uint16_t *refl = chip.reflectance.data();
    uint16_t *levels = chip.levels.data();
    for (uint32_t p = 0; p < s.planes; ++p) {
        const PlaneConstants &pc = chip.planes[p];
        sceneRow(*chip.scene, y, pc.sceneChannel, s.windowStart, width, refl);
        const int16_t *noise = chip.noise16.data() + noiseStart(chip, pc.channel, 0);
        const int16_t *base = pc.base16.data();
        const uint16_t *gain = pc.gain4.data();
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t r = std::min<uint16_t>(refl[i], REFLECTANCE_ONE);
            const int32_t light16 = int32_t((uint32_t(gain[i]) * r) >> 10);
            const int32_t v = (int32_t(base[i]) + noise[i] + light16 + 8) >> 4;
            levels[i] = uint16_t(std::clamp(v, 0, 1023));
        }
        if (s.shadingActive) {
            const uint16_t *sub = pc.shadeSub.data();
            const uint16_t *mul = pc.shadeMul.data();
            const uint32_t shift = s.shadingShift;
            for (uint32_t i = 0; i < width; ++i) {
                const uint32_t v = levels[i] > sub[i] ? levels[i] - sub[i] : 0;
                levels[i] = uint16_t(std::min<uint32_t>((v * mul[i]) >> shift, 1023));
            }
        }
        reduce(chip, levels);
        format(chip, pc, levels, out + p * s.planeBytes);
    }
}

}  // namespace sim
