// The scanner hardware behind the bridge: bridge ports with the ready and
// wake-up rules, the chip's 256 registers with its ports (FIFO, level,
// status, memory window, command), on-board memory, the FIFO, and the
// carriage moving in device time.
//
// Modelled: everything the library observes through these ports. Left out:
// the meaning of the timing registers beyond the line timing and the motor
// pitch, register 41, 69, 79, 80..83, 87, 88 (stored only), the gains
// 59..61 (taken as 1), the lamps' warm-up, motor acceleration.
//
// Readings chosen where the documents leave it open (sim/README.md has the
// whole list): a line is taken at the carriage position where it starts, and
// the carriage then moves by the pitch; a colour line is taken 14/1200 inch
// behind the carriage; register 78 (buffer blocks) lowers the FIFO fill at
// which the chip stops starting lines, but never below one line plus 2 KiB,
// so the driver's "level - 1" reads always make progress; command 1 away
// from home does nothing; a memory stream against the direction of register
// 4 bit 5 is dropped (writes) or reads zeros; unknown request codes,
// commands and memory selects are noted in the trace and read 0.
#include "sim/chip_model.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Four bytes that must arrive in this order on data port 0x88 before the chip answers register
// traffic; chipSend does the matching.
constexpr uint8_t WAKE_KEY[4] = {0x99, 0x66, 0xCC, 0x33};

// SplitMix64 step: advances the state by a fixed increment and mixes it. The same seed always
// yields the same sequence, so calibration spread and noise repeat exactly from run to run.
uint64_t splitmix(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1).
double uniform(uint64_t &state) { return double(splitmix(state) >> 11) * (1.0 / 9007199254740992.0); }

// One chip-level event: a register (reg) or a bridge port (code) and its value.
void traceChip(Chip &chip, TraceKind kind, uint8_t reg, uint8_t value, uint8_t code = 0) {
    if (!chip.trace) return;
    TraceEvent event{};
    event.kind = kind;
    event.reg = reg;
    event.code = code;
    event.value = value;
    event.timeUs = chip.nowUs;
    traceAdd(*chip.trace, std::move(event));
}

void tracePort(Chip &chip, TraceKind kind, uint8_t code, uint8_t value) { traceChip(chip, kind, 0, value, code); }

// Block events carry the start address as 16 bits, along with the byte count.
void traceBlock(Chip &chip, TraceKind kind, uint8_t memory, uint32_t address, uint32_t count) {
    if (!chip.trace) return;
    TraceEvent event{};
    event.kind = kind;
    event.memory = memory;
    event.address = uint16_t(address);
    event.count = count;
    event.timeUs = chip.nowUs;
    traceAdd(*chip.trace, std::move(event));
}

// Odd selects are shading memories and even selects lookup-table memories, so selects 0..5 give
// three of each.
uint32_t memorySize(uint8_t select) { return (select & 1) ? CHIP_SHADING_BYTES : CHIP_LUT_BYTES; }

// A configured home-sensor fault overrides the position; chipPeekRegister ignores that fault.
bool atHome(const Chip &chip) {
    switch (chip.faults.homeSensor) {
    case HomeSensorFault::StuckSet: return true;
    case HomeSensorFault::StuckClear: return false;
    case HomeSensorFault::None: break;
    }
    return chip.y < HOME_SENSOR_Y;
}

// Whole KiB of FIFO fill, capped at 255: 2047 bytes read as 1.
uint8_t fifoLevel(const Chip &chip) { return uint8_t(std::min<uint32_t>(chip.fifoFill / 1024, 255)); }

// An empty FIFO always counts as having room, even if one line exceeds capacity, so a scan cannot
// stop with nothing left to read. Otherwise a whole line must fit under scan.capacity.
bool fifoHasRoom(const Chip &chip) {
    return chip.fifoFill == 0 || chip.fifoFill + chip.scan.lineBytes <= chip.scan.capacity;
}

// Ring write starting at head + fill, split into two copies at the buffer's end. produceDueLines
// checks fifoHasRoom before each push.
void fifoPush(Chip &chip, const uint8_t *data, uint32_t count) {
    uint32_t tail = (chip.fifoHead + chip.fifoFill) % CHIP_FIFO_BYTES;
    uint32_t first = std::min(count, CHIP_FIFO_BYTES - tail);
    std::memcpy(chip.fifo.data() + tail, data, first);
    std::memcpy(chip.fifo.data(), data + first, count - first);
    chip.fifoFill += count;
}

// Returns the bytes actually taken, at most the fill. fifoBytesOut totals every byte ever
// delivered and is cleared only at power-on.
uint32_t fifoPop(Chip &chip, uint8_t *out, uint32_t count) {
    uint32_t n = std::min(count, chip.fifoFill);
    uint32_t first = std::min(n, CHIP_FIFO_BYTES - chip.fifoHead);
    std::memcpy(out, chip.fifo.data() + chip.fifoHead, first);
    std::memcpy(out + first, chip.fifo.data(), n - first);
    chip.fifoHead = (chip.fifoHead + n) % CHIP_FIFO_BYTES;
    chip.fifoFill -= n;
    chip.fifoBytesOut += n;
    return n;
}

void fifoEmpty(Chip &chip) {
    chip.fifoHead = 0;
    chip.fifoFill = 0;
}

// Device time in pixel-clock ticks; line scheduling runs in ticks.
uint64_t nowTick(const Chip &chip) { return chip.nowUs * PIXEL_CLOCK_PER_US; }

void startLines(Chip &chip, uint64_t atUs) {
    chip.scanWaiting = false;
    chip.paused = false;
    // The first line is due one full period after atUs, not at atUs itself.
    chip.nextLineTick = atUs * PIXEL_CLOCK_PER_US + chip.scan.periodTicks;
}

// A feed move from the present position; arrival is worked out by
// chipUpdate from the start time, so positions never drift with the number
// of updates.
void feedTo(Chip &chip, uint32_t target) {
    // Targets beyond the far end are clamped. A target equal to the present position starts no
    // feed.
    target = std::min(target, FAR_END_Y);
    chip.feedFrom = chip.y;
    chip.feedTarget = target;
    chip.feedStartUs = chip.nowUs;
    chip.feeding = target != chip.y;
}

// Stops the carriage and line production only; the FIFO contents, y and lineIndex stay as they
// are.
void stopMotion(Chip &chip) {
    chip.scanning = false;
    chip.scanWaiting = false;
    chip.paused = false;
    chip.feeding = false;
}

// Catch-up loop: every line whose tick passed since the last update is produced now, so a long gap
// between updates yields several lines at once. Adding the period to nextLineTick keeps the line
// schedule fixed to the scan start; a stall instead reschedules from now.
void produceDueLines(Chip &chip) {
    const uint64_t now = nowTick(chip);
    while (!chip.paused && chip.nextLineTick <= now) {
        if (chip.faults.stallFifo) {
            // no line is started while stalled; when the stall ends the
            // next one takes a whole period from then
            chip.nextLineTick = now + chip.scan.periodTicks;
            return;
        }
        if (!fifoHasRoom(chip)) {
            chip.paused = true;  // the carriage waits with it
            return;
        }
        scanProduceLine(chip, chip.line.data());
        fifoPush(chip, chip.line.data(), chip.scan.lineBytes);
        ++chip.lineIndex;
        // Each line moves the carriage one pitch, never past the far end.
        if (chip.scan.pitch) chip.y = std::min(chip.y + chip.scan.pitch, FAR_END_Y);
        chip.nextLineTick += chip.scan.periodTicks;
    }
}

// After a FIFO read: a scan that waited for room starts its next line now.
void resumeIfRoom(Chip &chip) {
    // Reading frees room, so the next line comes one full period after the read, not at its missed
    // tick.
    if (chip.scanning && chip.paused && fifoHasRoom(chip)) {
        chip.paused = false;
        chip.nextLineTick = nowTick(chip) + chip.scan.periodTicks;
    }
}

// Every modelled command first stops motion, so a new command cancels a feed or scan in progress.
// Stop keeps the FIFO bytes; reset empties the FIFO.
void runCommand(Chip &chip, uint8_t command) {
    traceChip(chip, TraceKind::Command, 7, command);
    switch (command) {
    case 0:  // stop: the FIFO keeps its bytes
        stopMotion(chip);
        break;
    case 1:  // leave home
        stopMotion(chip);
        if (chip.y < LEAVE_HOME_Y) feedTo(chip, LEAVE_HOME_Y);
        else chipNote(chip, "command 1 with the carriage away from home (y=%u): nothing to do", chip.y);
        break;
    case 2:  // return home at feed speed
        stopMotion(chip);
        feedTo(chip, 0);
        break;
    case 3:  // scan
        stopMotion(chip);
        scanLatch(chip);
        chip.scanning = true;
        // Each scan start resets lineIndex and counts one more scan.
        chip.lineIndex = 0;
        ++chip.scanNumber;
        // A carriage short of the start position feeds there first, and chipUpdate starts the
        // lines on arrival. A carriage at or beyond the start starts lines at once and never backs
        // up.
        if (chip.y < chip.scan.startY) {
            chip.scanWaiting = true;
            feedTo(chip, chip.scan.startY);
        } else {
            startLines(chip, chip.nowUs);
        }
        break;
    case 8:  // reset
        stopMotion(chip);
        fifoEmpty(chip);
        break;
    default:
        chipNote(chip, "command %u is not modelled; ignored", command);
        break;
    }
}

// The target memory comes from register 3 and the address from registers 4 and 5. A nonexistent
// select, or bit 5 of register 4 set (read direction), drops the whole block.
void memoryWrite(Chip &chip, const uint8_t *data, uint32_t count) {
    const uint8_t select = chip.registers[3];
    const uint32_t start = chip.memoryAddress;
    if (select > 5) {
        chipNote(chip, "memory select %u does not exist; %u bytes dropped", select, count);
        return;
    }
    if (chip.registers[4] & 0x20) {
        chipNote(chip, "memory write while register 4 asks for a read; %u bytes dropped", count);
        return;
    }
    const uint32_t size = memorySize(select);
    uint8_t *memory = chip.memory[select].data();
    uint32_t address = start % size;
    // Block copies up to the memory's end and on from its start.
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, size - address);
        std::memcpy(memory + address, data + done, piece);
        done += piece;
        address = address + piece == size ? 0 : address + piece;
    }
    chip.memoryAddress = address;
    // Only the dirty flag of the memory kind just written is set.
    if (select & 1) chip.shadingDirty = true;
    else chip.lutDirty = true;
    traceBlock(chip, TraceKind::MemoryWrite, select, start, count);
}

// Reads zeros for a nonexistent select or when bit 5 of register 4 is clear (write direction).
// Wraps at the memory's end like memoryWrite.
void memoryRead(Chip &chip, uint8_t *out, uint32_t count) {
    const uint8_t select = chip.registers[3];
    const uint32_t start = chip.memoryAddress;
    if (select > 5 || !(chip.registers[4] & 0x20)) {
        if (select > 5) chipNote(chip, "memory select %u does not exist; reads 0", select);
        else chipNote(chip, "memory read while register 4 asks for a write; reads 0");
        std::memset(out, 0, count);
        return;
    }
    const uint32_t size = memorySize(select);
    const uint8_t *memory = chip.memory[select].data();
    const uint32_t first = start % size;
    uint32_t address = first;
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, size - address);
        std::memcpy(out + done, memory + address, piece);
        done += piece;
        address = address + piece == size ? 0 : address + piece;
    }
    // The corrupted byte, each time the wrapping stream passes it.
    if (int(select) == chip.faults.corruptMemory && chip.faults.corruptAddress < size) {
        // Finds where the corrupted address lands in the output. With size 100, stream start 90
        // and corrupt address 5, the offset is (5 + 100 - 90) % 100 = 15, and every further 100
        // bytes hits it again.
        const uint32_t offset = (chip.faults.corruptAddress + size - first) % size;
        for (uint64_t i = offset; i < count; i += size) out[i] ^= chip.faults.corruptXor;
    }
    chip.memoryAddress = address;
    traceBlock(chip, TraceKind::MemoryRead, select, start, count);
}

// An underrun fills the rest of the read with zeros and notes it. The trace keeps the bytes only
// when fifoBytes is set. A paused scan is then resumed if the read made room.
void fifoRead(Chip &chip, uint8_t *out, uint32_t count) {
    uint32_t got = fifoPop(chip, out, count);
    if (got < count) {
        std::memset(out + got, 0, count - got);
        chipNote(chip, "fifo underrun: %u of %u bytes were zero", count - got, count);
    }
    if (chip.trace) {
        TraceEvent event{};
        event.kind = TraceKind::FifoRead;
        event.count = count;
        event.timeUs = chip.nowUs;
        if (chip.trace->fifoBytes) event.bytes.assign(out, out + count);
        traceAdd(*chip.trace, std::move(event));
    }
    resumeIfRoom(chip);
}

void writeRegister(Chip &chip, uint8_t reg, uint8_t value) {
    // Before the wake-up key nothing is stored, not even the memory address or a command.
    if (!chip.awake) {
        chipNote(chip, "register %u write 0x%02x ignored: no wake-up key since power-on", reg, value);
        return;
    }
    traceChip(chip, TraceKind::RegisterWrite, reg, value);
    switch (reg) {
    case 0:
    case 1:
    case 2:
        // Registers 0..2 are the FIFO, level and status ports, read-only to writes.
        chipNote(chip, "register %u is read-only; write ignored", reg);
        break;
    case 3:
        chip.registers[3] = value;
        break;
    case 4:
    case 5:
        chip.registers[reg] = value;
        // The address is bits 0..4 of register 4 above register 5, 13 bits in all. Writing either
        // register reloads it and discards any advance made by earlier streams.
        chip.memoryAddress = uint32_t(chip.registers[4] & 0x1F) << 8 | chip.registers[5];
        break;
    case 6:
        memoryWrite(chip, &value, 1);
        break;
    case 7:
        chip.registers[7] = value;
        // The command is stored in register 7 before it runs.
        runCommand(chip, value);
        break;
    default:
        chip.registers[reg] = value;
        break;
    }
}

uint8_t readRegister(Chip &chip, uint8_t reg) {
    // A chip without the wake-up key answers 0xFF to every register, with no side effects and no
    // trace.
    if (!chip.awake) return 0xFF;
    uint8_t value;
    switch (reg) {
    case 0: {
        uint8_t byte = 0;
        // Reading register 0 pops one FIFO byte and may resume a paused scan.
        fifoRead(chip, &byte, 1);
        value = byte;
        break;
    }
    case 1: value = fifoLevel(chip); break;
    case 2: value = atHome(chip) ? 0x02 : 0x00; break;
    case 6: memoryRead(chip, &value, 1); break;
    default: value = chip.registers[reg]; break;
    }
    // The flip fault acts after every side effect, and the trace records the flipped value. The
    // block paths of chipStreamRead skip it for registers 0 and 6.
    if (int(reg) == chip.faults.flipRegister) value ^= chip.faults.flipMask;
    traceChip(chip, TraceKind::RegisterRead, reg, value);
    return value;
}

}  // namespace

void chipNote(Chip &chip, const char *format, ...) {
    if (!chip.trace) return;
    char text[200];
    va_list args;
    va_start(args, format);
    // Text longer than 199 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceEvent event{};
    event.kind = TraceKind::Note;
    event.text = text;
    event.timeUs = chip.nowUs;
    traceAdd(*chip.trace, std::move(event));
}

// The same line-timing formula as the driver side, read from a chip register array with register
// 38 as the line mode. d is kept at 1 or more so later divisions by it cannot be zero, and it is
// returned with the line factor: 3 for modes 1 and 5, otherwise 1. The example fields used for the
// driver give d = 1004 and factor 1.
LineTiming chipLineTiming(const uint8_t *r) {
    static constexpr int32_t MULTIPLIER[4] = {2, 3, 4, 6};
    const int32_t m = (r[10] & 3) == 0 ? 1 : MULTIPLIER[(r[10] >> 2) & 3];
    const int32_t b = (r[13] >> 7) & 1;
    const int32_t p = r[14] & 15, q = r[14] >> 4;
    const int32_t x = (r[25] & 3) ? 1 : (p + 2 * q + 1) * (b + 1);
    const int32_t v3 = (r[26] & 1) << 8 | r[27];
    const int32_t k = (r[26] >> 1) & 15;
    const int32_t v2 = r[30] << 8 | r[31];
    const int32_t v1 = r[32] << 8 | r[33];
    const int32_t s = r[38] & 7;
    const int32_t a = (s == 1 || s == 5) ? 3 : 1;
    const int32_t w = s == 0 ? 4 : 7;
    const int32_t t = v3 ? v1 + ((v1 - w - v2) / v3) * k : v1;
    const int32_t d = (x - b + 3) * m + t;
    return {uint32_t(std::max<int32_t>(d, 1)), uint32_t(a)};
}

// Inverts step = d x res x planes / 4800 and picks the nearest class by absolute distance; on a
// tie the lower class wins because only a strictly smaller distance replaces it. Example: step 62,
// d 1004, grey gives num 297600. Class 300 is 3600 away and class 200 is 96800 away, so 300
// despite the truncated step.
uint32_t chipMotorResolution(uint32_t stepPeriod, uint32_t d, bool colour) {
    static constexpr uint32_t CLASSES[8] = {75, 100, 150, 200, 300, 400, 600, 1200};
    // res = stepPeriod x 4800 / (d x k), compared without dividing
    const uint64_t num = uint64_t(stepPeriod) * 4800;
    const uint64_t den = uint64_t(d) * (colour ? 3 : 1);
    // Any ratio at or above 1200 returns 1200 without searching.
    if (num >= 1200 * den) return 1200;
    uint32_t best = CLASSES[0];
    uint64_t bestDistance = UINT64_MAX;
    for (uint32_t r : CLASSES) {
        uint64_t target = r * den;
        uint64_t distance = num > target ? num - target : target - num;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = r;
        }
    }
    return best;
}

void chipCreate(Chip &chip, const Scene *scene, Trace *trace, uint64_t seed, bool noiseless) {
    chip.scene = scene;
    chip.trace = trace;
    chip.seed = seed;
    chip.noiseless = noiseless;
    chip.faults = ChipFaults{};

    // Calibration tables are drawn from the seed, so equal seeds give equal chips.
    uint64_t state = seed ^ 0x5EED5EED5EED5EEDull;
    const double mid = (GLASS_ORIGIN_X + 5179) / 2.0;
    for (int c = 0; c < 3; ++c) {
        chip.dark16[c].resize(SENSOR_PIXELS);
        chip.sens4096[c].resize(SENSOR_PIXELS);
        for (uint32_t x = 0; x < SENSOR_PIXELS; ++x) {
            double spread = (uniform(state) * 2 - 1) * DARK_SPREAD;
            chip.dark16[c][x] = int32_t(std::lround((DARK_LEVEL[c] + spread) * 16));
            // t runs from -1 at GLASS_ORIGIN_X to 1 at the far side. Pixels outside that span are
            // held at the edge sensitivity because t² is capped at 1.
            double t = (x - mid) / (mid - GLASS_ORIGIN_X);
            double fall = SENS_CENTRE - (SENS_CENTRE - SENS_EDGE) * std::min(t * t, 1.0);
            double sens = fall * (1 + (uniform(state) * 2 - 1) * SENS_SPREAD);
            // Random spread cannot push a pixel's sensitivity outside 0.8..1.0.
            sens = std::clamp(sens, 0.8, 1.0);
            chip.sens4096[c][x] = uint16_t(std::lround(sens * 4096));
        }
    }
    // Noise: a table walked from a per-line start that a counter hash picks;
    // the tail repeats the head so a line never wraps inside the loop.
    chip.noise16.assign(NOISE_TABLE_SIZE + SENSOR_PIXELS, 0);
    // When noiseless, both noise tables stay all zero, and the minimum and maximum found below are
    // both 0.
    chip.noiseLow.assign(NOISE_TABLE_SIZE + SENSOR_PIXELS, 0);
    if (!noiseless) {
        // sum of four uniforms: close enough to a normal distribution
        const double scale = NOISE_SIGMA * 16 / std::sqrt(4.0 / 12.0);
        for (uint32_t i = 0; i < NOISE_TABLE_SIZE; ++i) {
            double sum = uniform(state) + uniform(state) + uniform(state) + uniform(state) - 2.0;
            chip.noise16[i] = int16_t(std::lround(sum * scale));
            chip.noiseLow[i] = uint8_t(splitmix(state) & 3);
        }
        // Copying the head after the table lets a line start anywhere in the table and read
        // SENSOR_PIXELS entries without wrapping.
        for (uint32_t i = 0; i < SENSOR_PIXELS; ++i) {
            chip.noise16[NOISE_TABLE_SIZE + i] = chip.noise16[i];
            chip.noiseLow[NOISE_TABLE_SIZE + i] = chip.noiseLow[i];
        }
    }
    const auto [low, high] = std::minmax_element(chip.noise16.begin(), chip.noise16.end());
    chip.noiseMin16 = *low;
    chip.noiseMax16 = *high;
    for (int c = 0; c < 3; ++c) {
        chip.planes[c].base16.assign(SENSOR_PIXELS, 0);
        chip.planes[c].gain4.assign(SENSOR_PIXELS, 0);
        chip.planes[c].shadeSub.assign(SENSOR_PIXELS, 0);
        chip.planes[c].shadeGain.assign(SENSOR_PIXELS, 0);
    }
    chip.reflectance.assign(SENSOR_PIXELS, 0);
    chip.levels.assign(SENSOR_PIXELS, 0);
    chip.samples.assign(SENSOR_PIXELS, 0);
    chip.flags.assign(SENSOR_PIXELS + 8, 0);
    chip.line.assign(3 * (2 * SENSOR_PIXELS + 2), 0);
    chip.fifo.assign(CHIP_FIFO_BYTES, 0);
    for (int m = 0; m < 6; ++m) chip.memory[m].assign(memorySize(uint8_t(m)), 0);
    chip.nowUs = 0;
    // Called last because chipPowerOn clears the memories allocated just above.
    chipPowerOn(chip);
}

// Clears what power removes: ports, wake state, registers, memories, carriage, scan and FIFO.
// Calibration, noise tables, faults, the trace and nowUs survive, so device time keeps running.
// The host must send the wake-up key again.
void chipPowerOn(Chip &chip) {
    chip.selected = 0;
    chip.portReady = false;
    chip.auxArmed = false;
    chip.keyMatched = 0;
    chip.awake = false;
    chip.dataPort = chip.controlPort = chip.auxPort = 0;
    chip.button = false;
    std::memset(chip.registers, 0, sizeof chip.registers);
    chip.memoryAddress = 0;
    for (int m = 0; m < 6; ++m) std::fill(chip.memory[m].begin(), chip.memory[m].end(), 0);
    chip.shadingDirty = true;
    chip.lutDirty = true;
    chip.y = 0;
    chip.feeding = false;
    chip.feedFrom = chip.feedTarget = 0;
    chip.feedStartUs = chip.nowUs;
    chip.scanning = chip.scanWaiting = chip.paused = false;
    chip.scan = ScanSetup{};
    chip.nextLineTick = 0;
    chip.lineIndex = 0;
    chip.scanNumber = 0;
    chip.fifoHead = chip.fifoFill = 0;
    chip.fifoBytesOut = 0;
}

void chipUpdate(Chip &chip, uint64_t nowUs) {
    // Device time never goes backwards; an earlier time counts as no time passed.
    if (nowUs < chip.nowUs) nowUs = chip.nowUs;
    if (chip.feeding) {
        const uint32_t distance = chip.feedTarget > chip.feedFrom ? chip.feedTarget - chip.feedFrom
                                                                  : chip.feedFrom - chip.feedTarget;
        // one unit of 1/1200 inch takes 1e6 / 4800 = 625 / 3 microseconds
        const uint64_t arriveUs = chip.feedStartUs + (uint64_t(distance) * 625 + 2) / 3;
        if (nowUs >= arriveUs) {
            chip.y = chip.feedTarget;
            chip.feeding = false;
            if (chip.scanning && chip.scanWaiting) {
                // A waiting scan starts at the arrival instant, not at the update time.
                // produceDueLines then catches up any lines due between arrival and nowUs.
                chip.nowUs = arriveUs;
                startLines(chip, arriveUs);
            }
        } else {
            // Mid-feed position, rounded down from the time elapsed since the feed started.
            const uint32_t moved = uint32_t((nowUs - chip.feedStartUs) * 3 / 625);
            chip.y = chip.feedTarget > chip.feedFrom ? chip.feedFrom + moved : chip.feedFrom - moved;
        }
    }
    chip.nowUs = nowUs;
    if (chip.scanning && !chip.scanWaiting) produceDueLines(chip);
}

// Always returns true, even for codes it ignores. 0x83 selects a register, and 0x85 writes the
// value to the selected register.
bool chipSend(Chip &chip, uint8_t code, uint8_t value) {
    switch (code) {
    case 0x83:
        chip.selected = value;
        break;
    case 0x85:
        writeRegister(chip, chip.selected, value);
        break;
    case 0x88:
        chip.dataPort = value;
        tracePort(chip, TraceKind::PortWrite, code, value);
        // A wrong byte restarts the match at 1 if it equals the first key byte, so a repeated
        // first byte keeps sync. Once awake the chip stays awake until power-on.
        if (value == WAKE_KEY[chip.keyMatched]) {
            if (++chip.keyMatched == 4) {
                chip.keyMatched = 0;
                if (!chip.awake) chipNote(chip, "wake-up key complete: the chip answers");
                chip.awake = true;
            }
        } else {
            chip.keyMatched = value == WAKE_KEY[0] ? 1 : 0;
        }
        break;
    case 0x89:
        chip.controlPort = value;
        tracePort(chip, TraceKind::PortWrite, code, value);
        break;
    case 0x8B:
        chip.auxPort = value;
        tracePort(chip, TraceKind::PortWrite, code, value);
        // Port ready is set by 0x00 followed directly by 0x40; any other nonzero byte disarms.
        // Once set it stays set until power-on.
        if (value == 0x00) {
            chip.auxArmed = true;
        } else {
            if (value == 0x40 && chip.auxArmed) chip.portReady = true;
            chip.auxArmed = false;
        }
        break;
    default:
        chipNote(chip, "send request 0x%02x has no meaning for the bridge; ignored", code);
        break;
    }
    return true;
}

bool chipReceive(Chip &chip, uint8_t code, uint8_t *value) {
    switch (code) {
    case 0x84:
        *value = readRegister(chip, chip.selected);
        break;
    case 0x8A:
        *value = uint8_t((chip.portReady ? 0x40 : 0) | (chip.button ? 0x04 : 0));
        tracePort(chip, TraceKind::PortRead, code, *value);
        break;
    default:
        chipNote(chip, "receive request 0x%02x has no meaning for the bridge; reads 0", code);
        *value = 0;
        break;
    }
    return true;
}

bool chipStreamWrite(Chip &chip, const uint8_t *data, uint32_t count) {
    const uint8_t reg = chip.selected;
    if (!chip.awake) {
        chipNote(chip, "stream of %u bytes to register %u ignored: no wake-up key since power-on",
                 count, reg);
        return true;
    }
    // Register 6 takes the stream as one memory block. Any other register gets each byte as a
    // separate write, so a stream into register 7 runs one command per byte.
    if (reg == 6) {
        memoryWrite(chip, data, count);
    } else if (count) {
        chipNote(chip, "stream of %u bytes into register %u: each byte written in turn", count, reg);
        for (uint32_t i = 0; i < count; ++i) writeRegister(chip, reg, data[i]);
    }
    return true;
}

bool chipStreamRead(Chip &chip, uint8_t *data, uint32_t count) {
    const uint8_t reg = chip.selected;
    if (!chip.awake) {
        // Matches readRegister's 0xFF for a chip that is not awake.
        std::memset(data, 0xFF, count);
        return true;
    }
    if (reg == 0) {
        fifoRead(chip, data, count);
    } else if (reg == 6) {
        memoryRead(chip, data, count);
    } else {
        chipNote(chip, "stream of %u bytes from register %u: the register read in turn", count, reg);
        for (uint32_t i = 0; i < count; ++i) data[i] = readRegister(chip, reg);
    }
    return true;
}

// No side effects, no trace and no wake check. Register 0 reads 0 without popping, and register 2
// ignores the home-sensor fault.
uint8_t chipPeekRegister(const Chip &chip, uint8_t reg) {
    switch (reg) {
    case 0: return 0;
    case 1: return fifoLevel(chip);
    case 2: return chip.y < HOME_SENSOR_Y ? 0x02 : 0x00;
    default: return chip.registers[reg];
    }
}

// Ignores the direction bit and the corruption fault and wraps the address at the memory's size.
// Returns false only for a nonexistent select.
bool chipPeekMemory(const Chip &chip, uint8_t select, uint16_t address, uint8_t *out, uint32_t count) {
    if (select > 5) return false;
    const uint32_t size = memorySize(select);
    for (uint32_t i = 0; i < count; ++i) out[i] = chip.memory[select][(address + i) % size];
    return true;
}

}  // namespace sim
