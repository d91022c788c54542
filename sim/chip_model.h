// The scanner behind the bridge as plain state and free functions: bridge
// ports, the image-processing chip's register file, on-board memory, FIFO,
// carriage and the line production of a scan (light, sensor, analog front
// end, shading, lookup tables). The in-process scanner and the daemon put
// it behind the protocol server; tests reach it only through the protocol.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/scene.h"
#include "sim/trace.h"
#include "sim/virtual_scanner.h"

namespace sim {

constexpr uint32_t CHIP_FIFO_BYTES = 98304;
constexpr uint32_t CHIP_LUT_BYTES = 8192;        // each of the three lookup banks
constexpr uint32_t CHIP_SHADING_BYTES = 16384;   // each of the three shading memories
constexpr uint32_t SENSOR_PIXELS = 5200;         // 600 dpi; the library's widest window ends at 5179
constexpr uint32_t FAR_END_Y = 17400;            // carriage end stop, 1/1200 inch from home
constexpr uint32_t FEED_UNITS_PER_SECOND = 4800; // 4 inch/s in 1/1200 inch
constexpr uint32_t PIXEL_CLOCK_PER_US = 6;       // 6 MHz
constexpr uint32_t COLOUR_LINE_LEAD = 14;        // colour lines are taken this far behind the carriage
constexpr uint32_t LEAVE_HOME_Y = 2;             // where command 1 puts the carriage
constexpr uint32_t HOME_SENSOR_Y = 2;            // register 2 bit 1 while y is below this
constexpr uint32_t NOISE_TABLE_SIZE = 1u << 16;

// Where the glass begins. The driver finds the strip with a colour capture
// that starts at once from y = LEAVE_HOME_Y and moves 4 per line, so capture
// line i is taken at LEAVE_HOME_Y + 4i - 14; the first line on the strip
// gives stripOffset = (i + 1) x 4 and originY = stripOffset + 230. A
// one-channel scan with top 0 then starts at originY - 14 and drops lead
// lines worth 40/1200 inch: its first kept line, and so document row 0, lies
// at originY + 26 (sim/README.md has the whole derivation).
constexpr uint32_t STRIP_FIRST_BRIGHT_LINE =
    (STRIP_START_Y + COLOUR_LINE_LEAD - LEAVE_HOME_Y + 3) / 4;                 // 18
constexpr uint32_t FOUND_STRIP_OFFSET = (STRIP_FIRST_BRIGHT_LINE + 1) * 4;     // 76
constexpr uint32_t FOUND_ORIGIN_Y = FOUND_STRIP_OFFSET + 230;                  // 306
constexpr uint32_t GLASS_ORIGIN_Y = FOUND_ORIGIN_Y - 14 + 40;                  // 332

// The light model's constants (levels are 10-bit; see sim/README.md).
constexpr int32_t DARK_LEVEL[3] = {46, 48, 50};  // per channel, plus a per-pixel spread
constexpr int32_t DARK_SPREAD = 4;               // +- levels
constexpr uint32_t LAMP_4096[3] = {3277, 3686, 2867};  // 0.8, 0.9, 0.7
constexpr double SENS_CENTRE = 0.95, SENS_EDGE = 0.82, SENS_SPREAD = 0.02;
constexpr double NOISE_SIGMA = 1.5;              // levels

// The line-timing value D and the multiplier A of the chip's own registers
// (the same computation the driver makes on its register shadow).
struct LineTiming {
    uint32_t d;
    uint32_t a;
};
LineTiming chipLineTiming(const uint8_t *registers);
// Vertical resolution class of a step period: 75 .. 1200.
uint32_t chipMotorResolution(uint32_t stepPeriod, uint32_t d, bool colour);

// Everything command 3 latches, plus what follows from it.
struct ScanSetup {
    bool colour = false;
    uint32_t depth = 8;            // 1, 8 or 16 bits per sample
    uint32_t classDpi = 600;
    uint32_t windowStart = 0, windowEnd = 0;  // sensor pixels [start, end)
    uint32_t samples = 0;          // S per plane
    uint32_t planeBytes = 0;
    uint32_t lineBytes = 0;
    uint32_t planes = 1;
    uint32_t pitch = 0;            // carriage travel per line; 0 = motor held still
    uint32_t startY = 0;
    uint64_t periodTicks = 1;      // line period in pixel-clock ticks
    uint32_t capacity = CHIP_FIFO_BYTES;  // FIFO fill beyond which no line is started
    uint32_t resolution = 0;       // the vertical class the pitch came from
    int32_t offset[3] = {};        // analog offsets in levels
    uint32_t lampExposure[3] = {}; // sum of lamp x exposure lighting each plane (lamp in 1/4096)
    uint8_t shadingMode = 0;       // register 62
    bool shadingActive = false;    // 16, 24, 25 or 26
    uint32_t shadingShift = 0;     // log2 of the coefficient unit (0: subtract only)
    uint32_t shadingOrigin = 0;    // registers 30:31
    uint32_t shadingGainShift = 0; // g is kept as g x 2^shadingGainShift ...
    uint16_t shadingLevelScale = 1;  // ... and multiplies the level times this, over 65536
    bool narrow = false;           // every level fits the 16-bit arithmetic (scanLatch)
};

// Per-plane constants of a running scan over its window.
struct PlaneConstants {
    int channel = 0;               // analog channel, shading memory and lookup bank
    int sceneChannel = 0;          // colour the plane sees
    std::vector<int16_t> base16;   // dark + offset + the rounding half, 1/16 level
    std::vector<uint16_t> gain4;   // 1/4 level per unit reflectance (16 bits keep the loop narrow)
    std::vector<uint16_t> shadeSub;   // d of each window pixel
    std::vector<uint16_t> shadeGain;  // g x 2^shadingGainShift (0 when shading only subtracts)
    int32_t bitThreshold = -1;        // 1 bit: first level whose lookup output is 128 or more,
                                      // when every level above it has one too; else -1
};

struct Chip {
    // bridge
    uint8_t selected;
    bool portReady;
    bool auxArmed;                 // aux written 0x00, waiting for 0x40
    uint8_t keyMatched;            // bytes of the wake-up key seen in a row
    bool awake;
    uint8_t dataPort, controlPort, auxPort;
    bool button;

    uint8_t registers[256];
    uint32_t memoryAddress;        // next byte of the memory stream
    std::vector<uint8_t> memory[6];  // select 0, 2, 4: lookup banks; 1, 3, 5: shading memories
    bool shadingDirty;
    bool lutDirty;                 // a lookup bank changed since the 1-bit thresholds were found

    // carriage: y now, and a feed move in progress
    uint32_t y;
    bool feeding;
    uint32_t feedFrom, feedTarget;
    uint64_t feedStartUs;

    // scan
    bool scanning;                 // command 3 in force
    bool scanWaiting;              // still travelling to the start position
    bool paused;                   // FIFO had no room for the next line
    ScanSetup scan;
    uint64_t nextLineTick;         // pixel-clock tick at which the next line is done
    uint64_t lineIndex;            // lines produced by this scan
    uint64_t scanNumber;           // scan commands since power-on (noise key)
    PlaneConstants planes[3];

    // FIFO ring
    std::vector<uint8_t> fifo;
    uint32_t fifoHead, fifoFill;
    uint64_t fifoBytesOut;

    uint64_t nowUs;
    ChipFaults faults;

    // constants of this unit (seeded at creation, kept across power cycles)
    uint64_t seed;
    bool noiseless;
    std::vector<int32_t> dark16[3];    // per sensor pixel, 1/16 level
    std::vector<uint16_t> sens4096[3];
    std::vector<int16_t> noise16;      // NOISE_TABLE_SIZE entries, 1/16 level
    int32_t noiseMin16, noiseMax16;   // its extremes
    std::vector<uint8_t> noiseLow;     // 0..3, the low bits of 16-bit samples

    // line production work space, sized once
    std::vector<uint16_t> reflectance;
    std::vector<uint16_t> levels;
    std::vector<uint16_t> samples;     // after the class reduction
    std::vector<uint8_t> flags;        // 1-bit samples, one a byte, before packing
    std::vector<uint8_t> line;

    const Scene *scene;
    Trace *trace;
};

// Builds the unit's constants from the seed and powers it on.
void chipCreate(Chip &chip, const Scene *scene, Trace *trace, uint64_t seed, bool noiseless);
// Power-on: sets every state field (constants and faults stay).
void chipPowerOn(Chip &chip);
// Advances device time to nowUs: carriage moves, lines due enter the FIFO.
void chipUpdate(Chip &chip, uint64_t nowUs);

// Protocol requests (call chipUpdate first). False: answer status 0.
bool chipSend(Chip &chip, uint8_t code, uint8_t value);
bool chipReceive(Chip &chip, uint8_t code, uint8_t *value);
bool chipStreamWrite(Chip &chip, const uint8_t *data, uint32_t count);
bool chipStreamRead(Chip &chip, uint8_t *data, uint32_t count);

// State for the control interface; no side effects.
uint8_t chipPeekRegister(const Chip &chip, uint8_t reg);
bool chipPeekMemory(const Chip &chip, uint8_t select, uint16_t address, uint8_t *out, uint32_t count);

void chipNote(Chip &chip, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Line production (chip_scan.cpp).
void scanLatch(Chip &chip);
void scanProduceLine(Chip &chip, uint8_t *out);

}  // namespace sim
