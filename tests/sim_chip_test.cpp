// Tests of the virtual scanner's chip model, through the device protocol
// only: bridge ports and the wake-up rule, registers and memory, carriage
// moves in device time, line formats and pitch, the FIFO, the light model
// against the driver's own search arithmetic, the glass geometry, faults
// and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "sim/chip_model.h"
#include "sim/document.h"
#include "sim/virtual_scanner.h"
#include "support/protocol_client.h"
#include "support/test_support.h"

using namespace sim;
using testing_support::ProtocolClient;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

struct ManualClock {
    std::atomic<uint64_t> us{1000};
    static uint64_t read(void *context) { return static_cast<ManualClock *>(context)->us.load(); }
};

constexpr uint32_t D_IMAGE = 5604;  // line-timing value of the default register image

// A virtual scanner on a private directory with a hand-stepped clock, and
// one woken client.
struct Rig {
    TempDir dir;
    ManualClock clock;
    VirtualScanner *scanner = nullptr;
    ProtocolClient client;

    explicit Rig(VirtualScannerOptions options = {}) {
        options.directory = dir.path;
        options.deviceClock = &ManualClock::read;
        options.deviceClockContext = &clock;
        std::string error;
        scanner = startVirtualScanner(options, &error);
        EXPECT_NE(scanner, nullptr) << error;
        EXPECT_TRUE(client.connect(dir.path));
    }
    ~Rig() { stopVirtualScanner(scanner); }

    void advanceUs(uint64_t us) { clock.us += us; }
    void wake() { ASSERT_TRUE(client.wake()); }

    uint8_t reg(uint8_t r) {
        int v = client.readRegister(r);
        EXPECT_GE(v, 0) << "register " << int(r);
        return uint8_t(v);
    }
    void set(uint8_t r, uint8_t v) { ASSERT_TRUE(client.writeRegister(r, v)); }
    void setPair(uint8_t r, uint16_t v) { ASSERT_TRUE(client.writePair(r, v)); }

    // Reads `count` bytes of scan data, stepping the clock so lines come,
    // never asking for more than the FIFO holds.
    Bytes readFifo(uint32_t count, uint64_t stepUs = 20000) {
        Bytes out(count);
        uint32_t done = 0;
        for (int guard = 0; done < count && guard < 100000; ++guard) {
            uint32_t fill = virtualFifoFill(scanner);
            if (fill == 0) {
                advanceUs(stepUs);
                continue;
            }
            uint32_t chunk = std::min(fill, count - done);
            EXPECT_TRUE(client.readStream(0, out.data() + done, chunk));
            done += chunk;
        }
        EXPECT_EQ(done, count);
        return out;
    }
};

// The timing registers of the default register image that the line timing
// reads (the rest of them are 0 at power-on, as in the image).
void loadTimingImage(Rig &rig) {
    rig.set(13, 0x2F);
    rig.setPair(30, 75);
    rig.setPair(32, 0x15E0);
}

struct ScanProgram {
    bool colour = false;
    uint8_t reg9 = 0x18;           // class 600, 8 bits
    uint16_t windowStart = 75, windowEnd = 5175;
    uint16_t stepPeriod = 700;     // grey 600 of the worked values
    uint16_t speedPeriod = 156;    // 0: motor still
    uint16_t start = 0;
    uint8_t bufferBlocks = 0;
    uint16_t lampOn[3] = {16383, 23, 16383};
    uint16_t lampOff[3] = {1, 1000, 1};
    uint8_t offsets[3] = {0, 0, 0};
    uint8_t shading = 0;
};

void program(Rig &rig, const ScanProgram &p) {
    loadTimingImage(rig);
    rig.set(9, p.reg9);
    rig.setPair(34, p.windowStart);
    rig.setPair(36, p.windowEnd);
    rig.set(38, p.colour ? 21 : 20);
    for (int g = 0; g < 3; ++g) {
        rig.setPair(uint8_t(44 + 4 * g), p.lampOn[g]);
        rig.setPair(uint8_t(46 + 4 * g), p.lampOff[g]);
        rig.set(uint8_t(56 + g), p.offsets[g]);
    }
    rig.set(62, p.shading);
    rig.setPair(70, p.stepPeriod);
    rig.setPair(72, p.speedPeriod);
    rig.setPair(74, p.start);
    rig.set(78, p.bufferBlocks);
}

uint32_t planeBytesOf(uint32_t samples, uint32_t depth) {
    return depth == 1 ? samples / 8 + 1 : depth == 8 ? samples + 1 : 2 * samples + 2;
}

// ---------------------------------------------------------------------------
// Bridge ports, wake-up, registers

TEST(SimChipBridge, StatusReadyOnlyAfterAuxZeroThenForty) {
    Rig rig;
    EXPECT_EQ(rig.client.receive(0x8A), 0x00);
    ASSERT_TRUE(rig.client.send(0x8B, 0x40));  // 0x40 alone does not do it
    EXPECT_EQ(rig.client.receive(0x8A), 0x00);
    ASSERT_TRUE(rig.client.send(0x8B, 0x00));
    ASSERT_TRUE(rig.client.send(0x8B, 0x40));
    EXPECT_EQ(rig.client.receive(0x8A), 0x40);
    virtualSetButton(rig.scanner, true);
    EXPECT_EQ(rig.client.receive(0x8A), 0x44);
    virtualSetButton(rig.scanner, false);
    EXPECT_EQ(rig.client.receive(0x8A), 0x40);
    virtualPowerCycle(rig.scanner);
    EXPECT_EQ(rig.client.receive(0x8A), 0x00);
}

TEST(SimChipBridge, RegistersAnswerOnlyAfterTheWakeUpKey) {
    Rig rig;
    ASSERT_TRUE(rig.client.writeRegister(112, 0x73));
    EXPECT_EQ(rig.client.readRegister(112), 0xFF);
    EXPECT_EQ(virtualRegister(rig.scanner, 112), 0);  // the write was ignored
    // an interrupted or reordered key does not wake the chip
    for (uint8_t b : {0x99, 0x66, 0x33, 0xCC, 0x99, 0x66, 0xCC}) ASSERT_TRUE(rig.client.send(0x88, b));
    EXPECT_EQ(rig.client.readRegister(112), 0xFF);
    ASSERT_TRUE(rig.client.send(0x88, 0x33));  // completes 99 66 CC 33
    EXPECT_EQ(rig.client.readRegister(112), 0x00);
    ASSERT_TRUE(rig.client.writeRegister(112, 0x73));
    EXPECT_EQ(rig.client.readRegister(112), 0x73);
    // a power cycle forgets the key and every register, 105 included
    rig.set(105, 0x08);
    virtualPowerCycle(rig.scanner);
    EXPECT_EQ(rig.client.readRegister(105), 0xFF);
    rig.wake();
    EXPECT_EQ(rig.reg(105), 0x00);
    EXPECT_EQ(rig.reg(112), 0x00);
}

TEST(SimChipRegisters, PlainRegistersReadBackAndPortsDoNot) {
    Rig rig;
    rig.wake();
    for (int r = 8; r < 256; ++r) rig.set(uint8_t(r), uint8_t(r * 7 + 1));
    for (int r = 8; r < 256; ++r) EXPECT_EQ(rig.reg(uint8_t(r)), uint8_t(r * 7 + 1)) << r;
    // ports: level and status are derived, not stored
    rig.set(1, 0x55);
    rig.set(2, 0x55);
    EXPECT_EQ(rig.reg(1), 0);     // FIFO empty
    EXPECT_EQ(rig.reg(2), 0x02);  // carriage at home, other bits 0
}

TEST(SimChipRegisters, OneSelectedRegisterForAllConnections) {
    Rig rig;
    rig.wake();
    ProtocolClient other;
    ASSERT_TRUE(other.connect(rig.dir.path));
    ASSERT_TRUE(rig.client.send(0x83, 112));
    ASSERT_TRUE(other.send(0x83, 113));
    ASSERT_TRUE(rig.client.send(0x85, 0x42));  // lands in 113, selected by the other
    EXPECT_EQ(virtualRegister(rig.scanner, 113), 0x42);
    EXPECT_EQ(virtualRegister(rig.scanner, 112), 0x00);
}

// ---------------------------------------------------------------------------
// On-board memory

TEST(SimChipMemory, StreamsAutoIncrementAndWrapPerMemory) {
    Rig rig;
    rig.wake();
    struct Case {
        uint8_t select;
        uint32_t size;
    } cases[] = {{0, 8192}, {1, 16384}, {2, 8192}, {3, 16384}, {4, 8192}, {5, 16384}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.select));
        // a block that starts 100 bytes before the window's highest address
        const uint16_t address = 8191 - 99;
        Bytes data(300);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + c.select);
        ASSERT_TRUE(rig.client.writeMemory(c.select, address, data.data(), uint32_t(data.size())));
        Bytes back(300);
        ASSERT_TRUE(rig.client.readMemory(c.select, address, back.data(), 300));
        EXPECT_EQ(back, data);
        // where it landed: straight on past 8191 in shading memory, wrapped
        // to 0 in a lookup bank
        uint8_t probe = 0;
        const uint16_t afterWindow = c.size == 8192 ? 0 : 8192;
        ASSERT_TRUE(virtualReadMemory(rig.scanner, c.select, afterWindow, &probe, 1));
        EXPECT_EQ(probe, data[100]);
    }
    // the shading memory wraps at its own end: a stream longer than it
    Bytes whole(16384 + 10);
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = uint8_t(i % 251);
    ASSERT_TRUE(rig.client.writeMemory(3, 0, whole.data(), uint32_t(whole.size())));
    uint8_t first = 0;
    ASSERT_TRUE(virtualReadMemory(rig.scanner, 3, 0, &first, 1));
    EXPECT_EQ(first, whole[16384]);
    // a bank is a memory of its own
    uint8_t other = 0xEE;
    ASSERT_TRUE(virtualReadMemory(rig.scanner, 0, 8191 - 99, &other, 1));
    EXPECT_EQ(other, uint8_t(0 * 3 + 0));
}

TEST(SimChipMemory, DirectionBitAndSingleBytes) {
    Rig rig;
    rig.wake();
    const uint8_t data[4] = {1, 2, 3, 4};
    // register 4 asking for a read: the write stream is dropped
    rig.set(3, 2);
    rig.set(4, 0x20);
    rig.set(5, 0);
    ASSERT_TRUE(rig.client.writeStream(6, data, 4));
    uint8_t got[4] = {9, 9, 9, 9};
    ASSERT_TRUE(virtualReadMemory(rig.scanner, 2, 0, got, 4));
    EXPECT_EQ(got[0], 0);
    // single-byte access through register 6 increments too
    ASSERT_TRUE(rig.client.writeMemory(2, 0x1234 & 0x1FFF, data, 4));
    rig.set(4, 0x12 | 0x20);
    rig.set(5, 0x34);
    EXPECT_EQ(rig.reg(6), 1);
    EXPECT_EQ(rig.reg(6), 2);
    uint8_t rest[2];
    ASSERT_TRUE(rig.client.readStream(6, rest, 2));
    EXPECT_EQ(rest[0], 3);
    EXPECT_EQ(rest[1], 4);
}

// ---------------------------------------------------------------------------
// Carriage

TEST(SimChipCarriage, MovesAtFeedSpeedAndTheHomeBitFollows) {
    Rig rig;
    rig.wake();
    EXPECT_EQ(rig.reg(2) & 0x02, 0x02);
    rig.set(7, 1);  // leave home: y 0 -> 2 takes 2 x 208.3 us
    EXPECT_EQ(rig.reg(2) & 0x02, 0x02);
    rig.advanceUs(416);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 1u);
    EXPECT_EQ(rig.reg(2) & 0x02, 0x02);
    rig.advanceUs(1);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 2u);
    EXPECT_EQ(rig.reg(2) & 0x02, 0x00);

    // a scan command travels at feed speed to the start position: 1200
    // units (one inch) take a quarter of a second
    ScanProgram p;
    p.start = 1202;
    program(rig, p);
    rig.set(7, 3);
    rig.advanceUs(125000);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 2u + 600);
    rig.advanceUs(125000);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 1202u);
    rig.set(7, 0);
    // return home: 1202 units, 250.4 ms; nothing arrives early
    rig.set(7, 2);
    rig.advanceUs(250000);
    EXPECT_EQ(rig.reg(2) & 0x02, 0x00);
    rig.advanceUs(500);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 0u);
    EXPECT_EQ(rig.reg(2) & 0x02, 0x02);
}

TEST(SimChipCarriage, StopHoldsTheCarriageAndTheFarEndStopsIt) {
    Rig rig;
    rig.wake();
    ScanProgram p;
    p.start = 30000;  // beyond the end stop
    program(rig, p);
    rig.set(7, 3);
    rig.advanceUs(100000);  // 480 units on the way
    rig.set(7, 0);
    const uint32_t stopped = virtualCarriageY(rig.scanner);
    EXPECT_EQ(stopped, 480u);
    rig.advanceUs(1000000);
    EXPECT_EQ(virtualCarriageY(rig.scanner), stopped);
    // a scan that reaches the end stop keeps delivering lines from there
    rig.set(7, 3);
    rig.advanceUs(5000000);
    EXPECT_EQ(virtualCarriageY(rig.scanner), FAR_END_Y);
    const uint32_t lineBytes = 5101;
    rig.readFifo(lineBytes * 3);
    EXPECT_EQ(virtualCarriageY(rig.scanner), FAR_END_Y);
}

// ---------------------------------------------------------------------------
// Line formats

// Every lookup bank maps every level to `value`.
void fillLookupBanks(Rig &rig, uint8_t value) {
    Bytes image(1024, value);
    for (uint8_t bank = 0; bank < 3; ++bank)
        ASSERT_TRUE(rig.client.writeMemory(uint8_t(bank * 2), 0, image.data(), 1024));
}

TEST(SimChipLines, LengthForEveryClassDepthAndMode) {
    Rig rig;
    rig.wake();
    fillLookupBanks(rig, 0xFF);
    const uint32_t classDpi[7] = {600, 400, 300, 200, 150, 100, 75};
    const struct {
        uint8_t bits;
        uint32_t depth;
    } depths[] = {{0x00, 1}, {0x18, 8}, {0x38, 16}};
    for (bool colour : {false, true}) {
        for (uint8_t cls = 0; cls < 7; ++cls) {
            for (const auto &d : depths) {
                SCOPED_TRACE(testing::Message() << "colour " << colour << " class " << classDpi[cls]
                                                << " depth " << d.depth);
                ScanProgram p;
                p.colour = colour;
                p.reg9 = uint8_t(cls | d.bits);
                p.start = 150;  // on the strip, motor still
                p.speedPeriod = 0;
                for (int g = 0; g < 3; ++g) {
                    p.lampOn[g] = 23;
                    p.lampOff[g] = 1000;
                }
                program(rig, p);
                rig.set(7, 8);
                rig.set(7, 3);
                rig.advanceUs(60000);  // travel to 150 and a few lines
                const uint32_t samples = 5100 * classDpi[cls] / 600;
                const uint32_t plane = planeBytesOf(samples, d.depth);
                const uint32_t line = plane * (colour ? 3 : 1);
                const uint32_t fill = virtualFifoFill(rig.scanner);
                ASSERT_GT(fill, 0u);
                EXPECT_EQ(fill % line, 0u) << "fill " << fill << " line " << line;
                Bytes bytes = rig.readFifo(line);
                for (uint32_t pl = 0; pl < (colour ? 3u : 1u); ++pl) {
                    const uint8_t *b = bytes.data() + pl * plane;
                    if (d.depth == 8) {
                        EXPECT_EQ(std::count(b, b + samples, 0xFF), long(samples));
                        EXPECT_EQ(b[samples], 0);
                    } else if (d.depth == 1) {
                        for (uint32_t j = 0; j < samples; ++j) ASSERT_TRUE(b[j / 8] & (0x80 >> (j % 8))) << j;
                        for (uint32_t j = samples; j < plane * 8; ++j) ASSERT_FALSE(b[j / 8] & (0x80 >> (j % 8))) << j;
                    } else {
                        EXPECT_GT(b[0] << 8 | b[1], 400);  // lit strip, level x 4
                        EXPECT_EQ(b[2 * samples], 0);
                        EXPECT_EQ(b[2 * samples + 1], 0);
                    }
                }
                rig.set(7, 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Line pitch and line period

TEST(SimChipTiming, PitchFromTheStepPeriodOfEveryResolutionClass) {
    Rig rig;
    rig.wake();
    const uint32_t classes[8] = {75, 100, 150, 200, 300, 400, 600, 1200};
    for (bool colour : {false, true}) {
        for (uint32_t res : classes) {
            SCOPED_TRACE(testing::Message() << "colour " << colour << " res " << res);
            const uint32_t k = colour ? 3 : 1;
            ScanProgram p;
            p.colour = colour;
            p.windowEnd = 175;  // short lines: the FIFO never fills here
            p.stepPeriod = uint16_t(D_IMAGE * res * k / 4800);  // what the driver programs
            p.start = 0;
            program(rig, p);
            rig.set(7, 8);
            rig.set(7, 2);
            rig.advanceUs(10000000);  // home from wherever the last case left it
            ASSERT_EQ(virtualCarriageY(rig.scanner), 0u);
            rig.set(7, 3);  // at the start position already: lines begin now
            const uint64_t periodUs = D_IMAGE * k / 6;  // 934 or 2802
            rig.advanceUs(3 * periodUs - 1);
            EXPECT_EQ(virtualLinesProduced(rig.scanner), 2u);
            rig.advanceUs(1);
            EXPECT_EQ(virtualLinesProduced(rig.scanner), 3u);
            EXPECT_EQ(virtualCarriageY(rig.scanner), 3 * (1200 / res));
            rig.set(7, 0);
        }
    }
    // the worked register values: grey 300 (1, 94) and colour 600 (8, 53)
    const struct {
        bool colour;
        uint16_t stepPeriod;
        uint32_t pitch;
    } worked[] = {{false, 1 * 256 + 94, 4}, {true, 8 * 256 + 53, 2}, {false, 2 * 256 + 188, 2},
                  {true, 4 * 256 + 26, 4}, {true, 262, 16}};
    for (const auto &w : worked) {
        ScanProgram p;
        p.colour = w.colour;
        p.windowEnd = 175;
        p.stepPeriod = w.stepPeriod;
        program(rig, p);
        rig.set(7, 8);
        rig.set(7, 2);
        rig.advanceUs(10000000);
        rig.set(7, 3);
        rig.advanceUs(10 * D_IMAGE * 3 / 6);
        const uint64_t lines = virtualLinesProduced(rig.scanner);
        EXPECT_GT(lines, 0u);
        EXPECT_EQ(virtualCarriageY(rig.scanner), lines * w.pitch) << w.stepPeriod;
        rig.set(7, 0);
    }
}

TEST(SimChipTiming, StillMotorTakesEveryLineInOnePlace) {
    Rig rig;
    rig.wake();
    ScanProgram p;
    p.start = 150;
    p.speedPeriod = 0;
    p.windowEnd = 175;
    program(rig, p);
    rig.set(7, 3);
    rig.advanceUs(200000);
    EXPECT_GT(virtualLinesProduced(rig.scanner), 100u);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 150u);
}

// ---------------------------------------------------------------------------
// FIFO

TEST(SimChipFifo, LevelAndPauseWhenFullLoseNoLine) {
    // Scanner a lets the FIFO fill and pause again and again and reads in
    // odd pieces; scanner b is read line by line as the lines come. Noise is
    // keyed on the line number and the carriage moves over strip, band and
    // chart, so a lost or repeated line shows as a difference.
    Rig a, b;
    ScanProgram p;
    p.stepPeriod = 700;  // 600 dpi, pitch 2
    p.start = 200;
    for (Rig *rig : {&a, &b}) {
        rig->wake();
        fillLookupBanks(*rig, 0);
        Bytes identity(1024);
        for (int i = 0; i < 1024; ++i) identity[i] = uint8_t(i / 4);
        ASSERT_TRUE(rig->client.writeMemory(4, 0, identity.data(), 1024));
        program(*rig, p);
        rig->set(7, 3);
    }
    const uint32_t line = 5101;
    const uint32_t lines = 60;
    // a: fill up completely
    a.advanceUs(2000000);
    EXPECT_EQ(virtualFifoFill(a.scanner), 19 * line);  // 98304 / 5101
    EXPECT_EQ(a.reg(1), 19 * line / 1024);
    EXPECT_EQ(virtualCarriageY(a.scanner), 200u + 19 * 2);  // paused with the FIFO
    a.advanceUs(2000000);
    EXPECT_EQ(virtualLinesProduced(a.scanner), 19u);
    Bytes streamA;
    while (streamA.size() < lines * line) {
        uint32_t want = std::min<uint32_t>(7777, uint32_t(lines * line - streamA.size()));
        want = std::min(want, virtualFifoFill(a.scanner));
        if (want == 0) {
            a.advanceUs(500000);
            continue;
        }
        Bytes piece(want);
        ASSERT_TRUE(a.client.readStream(0, piece.data(), want));
        streamA.insert(streamA.end(), piece.begin(), piece.end());
    }
    Bytes streamB = b.readFifo(lines * line, 934);
    ASSERT_EQ(streamA.size(), streamB.size());
    for (uint32_t i = 0; i < lines; ++i)
        ASSERT_TRUE(std::equal(streamA.begin() + i * line, streamA.begin() + (i + 1) * line,
                               streamB.begin() + i * line))
            << "line " << i;
}

TEST(SimChipFifo, UnderrunReturnsZerosAndLevelCountsKibibytes) {
    Rig rig;
    rig.wake();
    fillLookupBanks(rig, 0x80);
    ScanProgram p;
    p.speedPeriod = 0;
    program(rig, p);
    rig.set(7, 3);
    rig.advanceUs(934);
    ASSERT_EQ(virtualFifoFill(rig.scanner), 5101u);
    EXPECT_EQ(rig.reg(1), 4);
    Bytes got(6000);
    ASSERT_TRUE(rig.client.readStream(0, got.data(), 6000));
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(got[5099], 0x80);
    EXPECT_EQ(std::count(got.begin() + 5100, got.end(), 0), 900);
    // command 0 keeps the FIFO, command 8 empties it
    rig.advanceUs(934);
    rig.set(7, 0);
    EXPECT_EQ(virtualFifoFill(rig.scanner), 5101u);
    rig.set(7, 8);
    EXPECT_EQ(virtualFifoFill(rig.scanner), 0u);
}

// ---------------------------------------------------------------------------
// Light, offset and shading arithmetic (no noise)

struct LightRig : Rig {
    LightRig() : Rig(noiseless()) {
        wake();
        Bytes identity(1024);
        for (int i = 0; i < 1024; ++i) identity[i] = uint8_t(i / 4);
        for (uint8_t bank = 0; bank < 3; ++bank)
            EXPECT_TRUE(client.writeMemory(uint8_t(bank * 2), 0, identity.data(), 1024));
    }
    static VirtualScannerOptions noiseless() {
        VirtualScannerOptions o;
        o.noiseless = true;
        return o;
    }
    // One 16-bit line, class 600, still on the strip; the 10-bit levels of
    // every plane, one after the other.
    std::vector<int> levels(ScanProgram p) {
        p.reg9 = 0x38;
        p.speedPeriod = 0;
        p.start = 150;
        program(*this, p);
        set(7, 8);
        set(7, 3);
        const uint32_t samples = p.windowEnd - p.windowStart;
        const uint32_t planes = p.colour ? 3 : 1;
        Bytes b = readFifo(planes * (2 * samples + 2));
        set(7, 0);
        std::vector<int> out;
        for (uint32_t pl = 0; pl < planes; ++pl)
            for (uint32_t j = 0; j < samples; ++j) {
                const uint8_t *w = b.data() + pl * (2 * samples + 2) + 2 * j;
                out.push_back((w[0] << 8 | w[1]) >> 2);
            }
        return out;
    }
};

ScanProgram dark() {
    ScanProgram p;
    p.lampOn[1] = 16383;
    p.lampOff[1] = 1;
    return p;
}

TEST(SimChipLight, OffsetAddsFourLevelsPerStepSignMagnitude) {
    LightRig rig;
    const std::vector<int> base = rig.levels(dark());
    EXPECT_GE(*std::min_element(base.begin(), base.end()), 40);
    EXPECT_LE(*std::max_element(base.begin(), base.end()), 56);
    const struct {
        uint8_t reg;
        int delta;
    } cases[] = {{5, 20}, {31, 124}, {0x25, -20}, {0x20, 0}, {0x3F, -124}};
    for (const auto &c : cases) {
        ScanProgram p = dark();
        p.offsets[2] = c.reg;  // one-plane scans go through channel 2
        p.offsets[0] = 7;      // other channels do not matter
        std::vector<int> got = rig.levels(p);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], std::max(0, base[i] + c.delta)) << "offset 0x" << std::hex << int(c.reg) << " pixel " << std::dec << i;
    }
}

double litSum(const std::vector<int> &lit, const std::vector<int> &unlit) {
    double sum = 0;
    for (size_t i = 0; i < lit.size(); ++i) sum += lit[i] - unlit[i];
    return sum;
}

TEST(SimChipLight, ExposureIsTheLitPartOfTheLinePeriod) {
    LightRig rig;
    const std::vector<int> unlit = rig.levels(dark());
    auto lit = [&](int group, uint16_t on, uint16_t off) {
        ScanProgram p = dark();
        p.lampOn[group] = on;
        p.lampOff[group] = off;
        return litSum(rig.levels(p), unlit);
    };
    const double e500 = lit(1, 23, 523), e1000 = lit(1, 23, 1023);
    EXPECT_GT(e500, 0);
    EXPECT_NEAR(e1000 / e500, 2.0, 0.01);
    EXPECT_EQ(lit(1, 23, 6000), lit(1, 23, D_IMAGE));  // the lamp goes off with the line
    EXPECT_EQ(lit(1, 600, 500), 0);                    // off before on: dark
    EXPECT_NEAR(lit(0, 23, 523) / e500, 0.8 / 0.9, 0.01);  // lamp groups differ
    // one plane: every group that is on adds its light
    ScanProgram both = dark();
    both.lampOn[0] = both.lampOn[1] = 23;
    both.lampOff[0] = both.lampOff[1] = 523;
    EXPECT_NEAR(litSum(rig.levels(both), unlit), lit(0, 23, 523) + e500, 0.01 * e500);
}

TEST(SimChipLight, ColourPlaneIsLitByItsOwnGroupOnly) {
    LightRig rig;
    ScanProgram p = dark();
    p.colour = true;
    p.windowEnd = 1075;
    p.lampOn[1] = 16383;
    const std::vector<int> unlit = rig.levels(p);
    p.lampOn[0] = 23;
    p.lampOff[0] = 1000;
    const std::vector<int> lit = rig.levels(p);
    const size_t n = 1000;
    for (int plane = 0; plane < 3; ++plane) {
        double sum = 0;
        for (size_t i = plane * n; i < (plane + 1) * n; ++i) sum += lit[i] - unlit[i];
        if (plane == 0) EXPECT_GT(sum / n, 300);
        else EXPECT_EQ(sum, 0) << plane;
    }
}

TEST(SimChipLight, ShadingSubtractsThenScalesPerSensorPixel) {
    LightRig rig;
    ScanProgram p;  // group 1 lit, one plane
    p.lampOff[1] = 800;
    const std::vector<int> raw = rig.levels(p);
    auto table = [&](uint16_t entry, int special, uint16_t specialEntry) {
        Bytes t(2 * 5104);
        for (int i = 0; i < 5104; ++i) {
            uint16_t e = i == special ? specialEntry : entry;
            t[2 * i] = uint8_t(e >> 8);
            t[2 * i + 1] = uint8_t(e);
        }
        EXPECT_TRUE(rig.client.writeMemory(5, 0, t.data(), uint32_t(t.size())));
    };
    const struct {
        uint8_t mode;
        uint16_t d, g;
        uint32_t unit;  // 0: subtract only
    } cases[] = {{16, 10, 0, 0}, {24, 10, 1023, 2048}, {25, 3, 100, 1024}, {26, 63, 512, 512}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.mode));
        table(uint16_t(c.d << 10 | c.g), 5, uint16_t(63 << 10));  // entry 5: d = 63, g = 0
        p.shading = c.mode;
        const std::vector<int> got = rig.levels(p);
        for (size_t i = 0; i < got.size(); ++i) {
            const bool special = i == 5;
            const int d = special ? 63 : c.d;
            const int g = special ? 0 : c.g;
            int v = std::max(0, raw[i] - d);
            if (c.unit) v = std::min<int>(1023, v * int(c.unit + g) / int(c.unit));
            ASSERT_EQ(got[i], v) << "pixel " << i;
        }
    }
    // the table is indexed from registers 30:31: with 70 there, sensor pixel
    // 75 (sample 0) takes entry 5
    table(0, 5, uint16_t(63 << 10));
    p.shading = 16;
    ScanProgram shifted = p;
    program(rig, shifted);
    rig.setPair(30, 70);
    rig.set(9, 0x38);
    rig.setPair(72, 0);
    rig.setPair(74, 150);
    rig.set(7, 8);
    rig.set(7, 3);
    Bytes b = rig.readFifo(2 * 5100 + 2);
    rig.set(7, 0);
    EXPECT_EQ((b[0] << 8 | b[1]) >> 2, std::max(0, raw[0] - 63));
    EXPECT_EQ((b[10] << 8 | b[11]) >> 2, raw[5]);
}

// ---------------------------------------------------------------------------
// The driver's calibration arithmetic on the model's lines

// expandTable of the identity: image[i] = i / 4, the last four 255.
void loadIdentityTables(Rig &rig) {
    Bytes image(1024);
    for (int i = 0; i < 1024; ++i) image[i] = uint8_t(i < 1020 ? i / 4 : 255);
    for (uint8_t bank = 0; bank < 3; ++bank)
        ASSERT_TRUE(rig.client.writeMemory(uint8_t(bank * 2), 0, image.data(), 1024));
}

// Colour at 300 dpi, 8 bits, the calibration window: a measurement line of
// three planes of L = 2550 samples and one spare byte each.
constexpr uint32_t L300 = 2550, LINE300 = 3 * (L300 + 1);

void programColour300(Rig &rig, uint16_t start, uint16_t speedPeriod, uint8_t bufferBlocks) {
    loadTimingImage(rig);
    rig.set(9, 26);
    rig.setPair(34, 75);
    rig.setPair(36, 5175);
    rig.set(38, 21);
    rig.set(62, 0);
    rig.setPair(70, 1050);
    rig.setPair(72, speedPeriod);
    rig.setPair(74, start);
    rig.set(78, bufferBlocks);
}

void setLamps(Rig &rig, const uint16_t off[3]) {
    for (int c = 0; c < 3; ++c) {
        rig.setPair(uint8_t(44 + 4 * c), off[c] ? 23 : 16383);
        rig.setPair(uint8_t(46 + 4 * c), off[c] ? off[c] : 1);
    }
}

Bytes captureLines(Rig &rig, uint32_t count) {
    rig.set(7, 8);
    rig.set(7, 0);
    rig.set(7, 3);
    Bytes b = rig.readFifo(count);
    rig.set(7, 0);
    return b;
}

TEST(SimChipCalibration, OffsetAndLampSearchesSettleWhereExpected) {
    Rig rig;
    rig.wake();
    loadIdentityTables(rig);
    programColour300(rig, 0, 0, 9);
    const uint16_t allDark[3] = {0, 0, 0};
    setLamps(rig, allDark);

    // the six-step offset search on unlit lines
    uint8_t o[3] = {0, 0, 0};
    bool negative[3] = {false, false, false};
    uint8_t bit = 0x20;
    for (int step = 0; step <= 5; ++step) {
        for (int c = 0; c < 3; ++c) {
            if (step >= 1) o[c] |= bit;
            rig.set(uint8_t(56 + c), o[c]);
        }
        Bytes line = captureLines(rig, LINE300);
        for (int c = 0; c < 3; ++c) {
            const uint8_t *plane = line.data() + c * (L300 + 1);
            const int m = *std::min_element(plane, plane + L300);
            if (step == 0) {
                if (m > 1) {
                    negative[c] = true;
                    o[c] |= 0x20;
                }
            } else if (step < 5) {
                if ((m > 1 && !negative[c]) || (m <= 1 && negative[c])) o[c] &= uint8_t(~bit);
            } else if (m <= 1) {
                if (negative[c]) {
                    o[c] &= uint8_t(~bit);
                    if (o[c] == 0x20) o[c] = 0;
                } else {
                    o[c] = uint8_t(std::min(31, o[c] + 1));
                }
            }
        }
        bit >>= 1;
    }
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(negative[c]) << c;
        EXPECT_TRUE(o[c] & 0x20) << c;
        EXPECT_GE(o[c] & 0x1F, 4) << c;
        EXPECT_LE(o[c] & 0x1F, 12) << c;
        rig.set(uint8_t(56 + c), o[c]);
    }

    // the lamp search on the strip (stripOffset + 20, motor still)
    programColour300(rig, FOUND_STRIP_OFFSET + 20, 0, 9);
    struct Channel {
        int state = 1;
        int off = 256, offA = 0, offB = 0, meanA = 0, meanB = 0, target = 170, mean = 0, max = 0;
    } ch[3];
    int n = 1;
    for (; n <= 10; ++n) {
        for (Channel &c : ch) {
            if (c.state == 1) {
                c.offA = c.off;
            } else if (c.state == 2) {
                const int k = c.meanA <= 96 ? c.meanA + 48 : c.meanA - 48;
                c.off = c.offB = c.offA * k / c.meanA;
            } else if (c.state == 3) {
                c.state = 4;
                ASSERT_NE(c.meanB, c.meanA);
                c.off = std::clamp(c.offA + (c.target - c.meanA) * (c.offB - c.offA) / (c.meanB - c.meanA), 0,
                                   16383);
            }
        }
        const uint16_t off[3] = {uint16_t(ch[0].off), uint16_t(ch[1].off), uint16_t(ch[2].off)};
        setLamps(rig, off);
        Bytes line = captureLines(rig, LINE300);
        for (int i = 0; i < 3; ++i) {
            Channel &c = ch[i];
            const uint8_t *plane = line.data() + i * (L300 + 1);
            c.mean = int(std::accumulate(plane, plane + L300, 0u) / L300);
            c.max = *std::max_element(plane, plane + L300);
            if (c.state == 1) {
                if (c.mean <= 21) {
                    c.off = std::min(c.off + 1280, 8192);
                } else if (c.mean >= 186) {
                    c.off = (c.off - 35) / 2 + 35;
                    ASSERT_GT(c.off, 48);
                } else {
                    c.meanA = c.mean;
                    c.state = 2;
                }
            } else if (c.state == 2) {
                c.meanB = c.mean;
                c.state = 3;
            } else if (c.state == 4) {
                if (c.max >= 245) {
                    c.target -= 10;
                    c.state = 3;
                } else {
                    c.state = 5;
                }
            }
        }
        if (ch[0].state == 5 && ch[1].state == 5 && ch[2].state == 5) break;
    }
    EXPECT_LE(n, 10);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ch[i].state, 5);
        EXPECT_EQ(ch[i].target, 170);
        EXPECT_NEAR(ch[i].mean, 170, 4);
        EXPECT_GT(ch[i].off, 800);
        EXPECT_LT(ch[i].off, 1300);
    }
}

// ---------------------------------------------------------------------------
// Glass geometry: the strip as the driver finds it, and the document where
// the driver's scans expect it

// The capture of the driver's strip search: carriage just off home, colour
// 300 dpi moving from start position 0, 50 lines; the first bright line.
int findStrip(Rig &rig) {
    rig.set(7, 2);
    rig.advanceUs(10000000);
    rig.set(7, 1);
    rig.advanceUs(10000);
    EXPECT_EQ(virtualCarriageY(rig.scanner), LEAVE_HOME_Y);
    programColour300(rig, 0, 260, 87);
    const uint16_t lit[3] = {1000, 1000, 1000};
    setLamps(rig, lit);
    Bytes capture = captureLines(rig, 50 * LINE300);
    for (int i = 0; i < 50; ++i) {
        int count = 0;
        for (uint32_t j = 0; j < 2550 && count <= 20; ++j)
            if (capture[i * LINE300 + 3 * j + 1] < 80) ++count;
        if (count < 5) return i;
    }
    return -1;
}

TEST(SimChipGlass, StripAndDocumentLieWhereTheDriverLooks) {
    TempDir docDir;
    // 300 dpi: white, row 1 black, one black pixel at column 10 of row 5
    DocumentImage doc;
    doc.width = 200;
    doc.height = 40;
    doc.rgb.assign(200 * 40 * 3, 255);
    std::fill(doc.rgb.begin() + 200 * 3, doc.rgb.begin() + 400 * 3, 0);
    std::fill_n(doc.rgb.begin() + (5 * 200 + 10) * 3, 3, 0);
    std::string error;
    const std::string path = docDir.path + "/doc.ppm";
    ASSERT_TRUE(writePnm(path, doc, &error)) << error;
    VirtualScannerOptions options;
    options.documentPath = path;
    options.documentDpi = 300;
    Rig rig(options);
    rig.wake();
    loadIdentityTables(rig);
    EXPECT_EQ(virtualGlassOriginY(rig.scanner), GLASS_ORIGIN_Y);

    const int first = findStrip(rig);
    ASSERT_EQ(first, int(STRIP_FIRST_BRIGHT_LINE));
    const uint32_t stripOffset = (first + 1) * 4, originY = stripOffset + 230;
    EXPECT_EQ(stripOffset, 76u);

    // scans with top 0 at 300 dpi: lead lines 10 (x 3 planes in colour),
    // start originY - 14 in one plane, originY in colour
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "one plane");
        ScanProgram p;
        p.colour = colour;
        p.reg9 = 0x1A;
        p.windowEnd = 75 + 400;
        p.stepPeriod = uint16_t(colour ? 1050 : 350);
        p.speedPeriod = 260;
        p.start = uint16_t(colour ? originY : originY - 14);
        for (int g = 0; g < 3; ++g) {
            p.lampOn[g] = colour || g == 1 ? 23 : 16383;
            p.lampOff[g] = colour || g == 1 ? 1000 : 1;
        }
        program(rig, p);
        rig.set(7, 2);
        rig.advanceUs(10000000);
        const uint32_t plane = 201, planes = colour ? 3 : 1;
        Bytes b = captureLines(rig, 20 * plane * planes);
        auto sample = [&](int line, int pl, int j) { return int(b[(line * planes + pl) * plane + j]); };
        for (uint32_t pl = 0; pl < planes; ++pl) {
            SCOPED_TRACE(pl);
            EXPECT_LT(sample(9, pl, 100), 60);    // the band before the glass
            EXPECT_GT(sample(10, pl, 100), 120);  // first kept line: document row 0
            EXPECT_LT(sample(11, pl, 100), 60);   // row 1, black
            EXPECT_GT(sample(12, pl, 100), 120);
            EXPECT_LT(sample(15, pl, 10), 60);    // the black pixel
            EXPECT_GT(sample(15, pl, 9), 120);
            EXPECT_GT(sample(15, pl, 11), 120);
            EXPECT_GT(sample(14, pl, 10), 120);
            EXPECT_GT(sample(16, pl, 10), 120);
        }
    }
}

// ---------------------------------------------------------------------------
// Faults

size_t requestsSoFar(Rig &rig) {
    size_t n = 0;
    for (const TraceEvent &e : traceSnapshot(virtualScannerTrace(rig.scanner)))
        if (e.kind == TraceKind::Request) ++n;
    return n;
}

TEST(SimChipFaults, RequestFaultsPassToTheServer) {
    Rig rig;
    rig.wake();
    ChipFaults f;
    f.failRequest = requestsSoFar(rig) + 2;
    virtualSetFaults(rig.scanner, f);
    EXPECT_TRUE(rig.client.send(0x83, 112));
    EXPECT_EQ(rig.client.receive(0x84), -1);  // status 0
    EXPECT_EQ(rig.client.receive(0x84), 0);   // the next one is fine
    f = ChipFaults{};
    f.dropAtRequest = requestsSoFar(rig) + 1;
    virtualSetFaults(rig.scanner, f);
    EXPECT_EQ(rig.client.request(2, 0x84, 1, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(rig.client.request(2, 0x84, 1, nullptr, 0, nullptr, 0), -1);  // stays broken
    ProtocolClient again;
    ASSERT_TRUE(again.connect(rig.dir.path));
    EXPECT_EQ(again.readRegister(112), 0);
}

TEST(SimChipFaults, ChipFaultsChangeWhatTheLibraryWouldSee) {
    Rig rig;
    rig.wake();
    // home sensor stuck either way
    ChipFaults f;
    f.homeSensor = HomeSensorFault::StuckClear;
    virtualSetFaults(rig.scanner, f);
    EXPECT_EQ(rig.reg(2), 0x00);
    rig.set(7, 1);
    rig.advanceUs(10000);
    f.homeSensor = HomeSensorFault::StuckSet;
    virtualSetFaults(rig.scanner, f);
    EXPECT_EQ(rig.reg(2), 0x02);
    EXPECT_EQ(virtualCarriageY(rig.scanner), 2u);
    // a register with a bit flipped on read-back; storage is unharmed
    f = ChipFaults{};
    f.flipRegister = 66;
    f.flipMask = 0x04;
    virtualSetFaults(rig.scanner, f);
    rig.set(66, 0x06);
    rig.set(67, 0x06);
    EXPECT_EQ(rig.reg(66), 0x02);
    EXPECT_EQ(rig.reg(67), 0x06);
    EXPECT_EQ(virtualRegister(rig.scanner, 66), 0x06);
    // memory with one byte changed on read-back
    f = ChipFaults{};
    f.corruptMemory = 2;
    f.corruptAddress = 513;
    f.corruptXor = 0x80;
    virtualSetFaults(rig.scanner, f);
    Bytes image(1024, 0x11), back(1024);
    ASSERT_TRUE(rig.client.writeMemory(2, 0, image.data(), 1024));
    ASSERT_TRUE(rig.client.writeMemory(0, 0, image.data(), 1024));
    ASSERT_TRUE(rig.client.readMemory(2, 0, back.data(), 1024));
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(back[i], i == 513 ? 0x91 : 0x11) << i;
    ASSERT_TRUE(rig.client.readMemory(0, 0, back.data(), 1024));
    EXPECT_EQ(back[513], 0x11);
    // a stalled FIFO: no more lines, the level stays
    f = ChipFaults{};
    virtualSetFaults(rig.scanner, f);
    ScanProgram p;
    p.speedPeriod = 0;
    program(rig, p);
    rig.set(7, 3);
    rig.advanceUs(934 * 2);
    EXPECT_EQ(virtualLinesProduced(rig.scanner), 2u);
    f.stallFifo = true;
    virtualSetFaults(rig.scanner, f);
    const uint8_t level = rig.reg(1);
    rig.advanceUs(1000000);
    EXPECT_EQ(rig.reg(1), level);
    EXPECT_EQ(virtualLinesProduced(rig.scanner), 2u);
    virtualSetFaults(rig.scanner, ChipFaults{});
    rig.advanceUs(934);
    EXPECT_EQ(virtualLinesProduced(rig.scanner), 3u);
}

TEST(SimChipFaults, SlowBusTakesAtLeastCountOverRate) {
    Rig rig;
    rig.wake();
    ChipFaults f;
    f.busRate = 100;  // bytes per ms
    virtualSetFaults(rig.scanner, f);
    Bytes b(3000);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.client.readStream(0, b.data(), 3000));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 30);
}

// ---------------------------------------------------------------------------
// Determinism

Bytes colourScan(uint64_t seed, uint32_t readPiece, uint64_t stepUs) {
    VirtualScannerOptions o;
    o.seed = seed;
    Rig rig(o);
    rig.wake();
    loadIdentityTables(rig);
    programColour300(rig, 250, 260, 0);
    const uint16_t lit[3] = {1000, 1000, 1000};
    setLamps(rig, lit);
    rig.set(7, 3);
    const uint32_t total = 40 * LINE300;
    Bytes out;
    while (out.size() < total) {
        rig.advanceUs(stepUs);
        uint32_t fill = virtualFifoFill(rig.scanner);
        while (fill && out.size() < total) {
            uint32_t piece = std::min({fill, readPiece, uint32_t(total - out.size())});
            Bytes b(piece);
            EXPECT_TRUE(rig.client.readStream(0, b.data(), piece));
            out.insert(out.end(), b.begin(), b.end());
            fill -= piece;
        }
    }
    return out;
}

TEST(SimChipDeterminism, SameSeedSameBytesWhateverTheReadPattern) {
    const Bytes a = colourScan(7, 1000, 3000);       // a line at a time, small pieces
    const Bytes b = colourScan(7, 61440, 1000000);   // the FIFO full and paused each time
    EXPECT_TRUE(a == b);
    const Bytes c = colourScan(8, 61440, 1000000);
    EXPECT_FALSE(a == c);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Sample values: the class reduction, the lookup and the 1-bit threshold on
// known pixels (no noise), against the 600 dpi levels of the same line

// One line of `reg9`'s format, still on the strip, group 1 lit.
Bytes stripLine(LightRig &rig, uint8_t reg9, uint32_t bytes) {
    ScanProgram p;
    p.reg9 = reg9;
    p.speedPeriod = 0;
    p.start = 150;
    program(rig, p);
    rig.set(7, 8);
    rig.set(7, 3);
    Bytes line = rig.readFifo(bytes);
    rig.set(7, 0);
    return line;
}

TEST(SimChipSamples, EachSampleIsTheLookupOfTheRoundedMeanOfItsPixels) {
    LightRig rig;
    const std::vector<int> pixels = rig.levels(ScanProgram{});  // 5100 pixels from 75, class 600
    ASSERT_EQ(pixels.size(), 5100u);
    ASSERT_NE(*std::min_element(pixels.begin(), pixels.end()), *std::max_element(pixels.begin(), pixels.end()));

    // 16 bits, every class: level x 4 of the rounded mean
    const uint32_t classDpi[7] = {600, 400, 300, 200, 150, 100, 75};
    for (uint8_t cls = 0; cls < 7; ++cls) {
        SCOPED_TRACE(classDpi[cls]);
        const uint32_t samples = 5100 * classDpi[cls] / 600;
        const Bytes line = stripLine(rig, uint8_t(cls | 0x38), 2 * samples + 2);
        for (uint32_t j = 0; j < samples; ++j) {
            const uint32_t a = j * 600 / classDpi[cls], b = (j + 1) * 600 / classDpi[cls];
            const int sum = std::accumulate(pixels.begin() + a, pixels.begin() + b, 0);
            const int mean = (sum + int(b - a) / 2) / int(b - a);
            ASSERT_EQ(line[2 * j] << 8 | line[2 * j + 1], mean * 4) << "sample " << j;
        }
    }

    // 8 bits: the bank's byte at the level (a scrambled table, so a wrong
    // index shows)
    Bytes table(1024);
    for (int i = 0; i < 1024; ++i) table[i] = uint8_t(i * 37 + 11);
    ASSERT_TRUE(rig.client.writeMemory(4, 0, table.data(), 1024));
    Bytes line = stripLine(rig, 0x18, 5101);
    for (uint32_t j = 0; j < 5100; ++j) ASSERT_EQ(line[j], table[pixels[j]]) << "sample " << j;

    // 1 bit: set where the bank's byte is 128 or more, first sample in the
    // most significant bit; the threshold at the median level
    std::vector<int> sorted = pixels;
    std::nth_element(sorted.begin(), sorted.begin() + 2550, sorted.end());
    const int threshold = sorted[2550];
    for (int i = 0; i < 1024; ++i) table[i] = i >= threshold ? 128 : 127;
    ASSERT_TRUE(rig.client.writeMemory(4, 0, table.data(), 1024));
    line = stripLine(rig, 0x00, 5100 / 8 + 1);
    for (uint32_t j = 0; j < 5100; ++j)
        ASSERT_EQ(bool(line[j / 8] & (0x80 >> (j % 8))), pixels[j] >= threshold) << "sample " << j;
    EXPECT_EQ(line[5100 / 8] & 0x0F, 0);  // 5100 = 637 x 8 + 4: the unused bits are 0
}

}  // namespace
