// The table and lamp exports against the in-process virtual scanner: gamma
// tables, the host copies of shading tables and lamp values in the two
// calibration records (clamping, selectors, argument widths), the lookup
// tables in on-board memory read back from the model, the lamp registers,
// null pointers, a busy device and failed requests. Caller buffers are sized
// to exactly the bytes a call may touch, so AddressSanitizer catches any
// access past them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "sim/virtual_scanner.h"
#include "support/scan_rig.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::ScanRig;
using testing_support::scanRequest;
using testing_support::VirtualClock;

namespace {

constexpr uint32_t TABLE_BYTES = sizeof(CalibrationRecord{}.shadingTables[0]);  // 10218
constexpr uint32_t REACH = 10208;

uint8_t pattern(uint32_t seed, uint32_t i) {
    return static_cast<uint8_t>((i * 131u + seed * 29u + (i >> 8)) & 0xFF);
}

// An exactly sized heap buffer (never empty, so a call told to touch nothing
// still gets a valid pointer) filled with a pattern.
std::unique_ptr<uint8_t[]> filledBuffer(uint32_t size, uint32_t seed) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
    for (uint32_t i = 0; i < (size == 0 ? 1 : size); ++i) buffer[i] = pattern(seed, i);
    return buffer;
}

uint32_t takeError() {
    uint32_t code = process().lastError;
    process().lastError = 0;
    return code;
}

struct TablesTest : ::testing::Test {
    VirtualClock clock;  // the wake-up's pauses and the guard's wait run on virtual time
    sim::VirtualScanner *scanner = nullptr;
    std::unique_ptr<DeviceDirScope> scope;

    void SetUp() override {
        sim::VirtualScannerOptions options;
        options.speedFactor = 200;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        ASSERT_NE(nullptr, scanner) << error;
        scope = std::make_unique<DeviceDirScope>(sim::virtualScannerDirectory(scanner));
        ASSERT_TRUE(processAttach());
        ASSERT_EQ(0, wakeScanner());
        // A recognisable background in both records and the gamma tables.
        auto *area = reinterpret_cast<uint8_t *>(shared().calibrationArea);
        for (uint32_t i = 0; i < sizeof shared().calibrationArea; ++i) area[i] = pattern(7, i);
        for (int t = 0; t < 3; ++t)
            for (int i = 0; i < 256; ++i) shared().gammaTables[t][i] = static_cast<uint8_t>(i ^ (t * 0x55));
        process().lastError = 0;
    }
    void TearDown() override {
        processDetach();
        scope.reset();
        if (scanner) sim::stopVirtualScanner(scanner);
    }

    uint64_t requests() {
        uint64_t count = 0;
        for (const sim::TraceEvent &event : sim::traceSnapshot(sim::virtualScannerTrace(scanner)))
            if (event.kind == sim::TraceKind::Request) ++count;
        return count;
    }
    void failRequestFromNow(uint64_t n) {
        sim::ChipFaults faults;
        faults.failRequest = requests() + n;
        sim::virtualSetFaults(scanner, faults);
    }
    std::vector<uint8_t> memory(uint8_t select, uint32_t count = 2048) {
        std::vector<uint8_t> out(count);
        EXPECT_TRUE(sim::virtualReadMemory(scanner, select, 0, out.data(), count));
        return out;
    }
    std::vector<uint8_t> registers() {
        std::vector<uint8_t> out(256);
        for (int r = 0; r < 256; ++r) out[r] = sim::virtualRegister(scanner, static_cast<uint8_t>(r));
        return out;
    }
    // Register writes seen by the chip since the trace was last cleared.
    std::vector<std::pair<int, int>> registerWrites() {
        std::vector<std::pair<int, int>> out;
        for (const sim::TraceEvent &event : sim::traceSnapshot(sim::virtualScannerTrace(scanner)))
            if (event.kind == sim::TraceKind::RegisterWrite || event.kind == sim::TraceKind::Command)
                out.emplace_back(event.reg, event.value);
        return out;
    }
};

TEST_F(TablesTest, SetGammaTableChoosesTheTableByChannel) {
    struct Case {
        uint32_t channel;
        int table;
    };
    // 1..3 name tables 0..2; everything else, 0x103 included (low byte 3
    // counts), is table 1 only when the low byte is outside 1..3.
    const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {0, 1}, {4, 1}, {7, 1}, {255, 1}, {0x103, 2}, {0x100, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel));
        uint8_t before[3][256];
        std::memcpy(before, shared().gammaTables, sizeof before);
        auto table = filledBuffer(256, c.channel);
        EXPECT_EQ(1, SetGammaTable(table.get(), c.channel, 0xDEADBEEF));
        for (int t = 0; t < 3; ++t) {
            const uint8_t *expected = t == c.table ? table.get() : before[t];
            EXPECT_EQ(0, std::memcmp(expected, shared().gammaTables[t], 256)) << "table " << t;
        }
    }
    EXPECT_EQ(0u, process().lastError);
}

// One case of the host-copy calls (kind != 0): which table of which record
// the call reaches, and how many bytes from `address` on.
struct ShadingCase {
    const char *name;
    uint32_t selector, kind, bank, length, address;
    int record;     // -1: nothing moves
    int channel;
    uint32_t count;  // bytes moved, from the low 16 bits of address on
};

const ShadingCase SHADING_CASES[] = {
    {"selector 4, channel 0", 4, 1, 0, 16, 0, 0, 0, 16},
    {"selector 8, channel 2, any non-zero kind", 8, 2, 2, 50, 100, 1, 2, 50},
    {"bank 5 is channel 1", 4, 1, 5, 40, 300, 0, 1, 40},
    {"bank 3 is channel 1, kind 255", 8, 255, 3, 7, 9, 1, 1, 7},
    {"shortened at the end of the reach", 4, 1, 1, 100, 10200, 0, 1, 8},
    {"address at the end of the reach", 4, 1, 0, 10, 10208, 0, 0, 0},
    {"address past the reach", 4, 1, 0, 1, 10209, -1, 0, 0},
    {"largest address and length", 8, 1, 2, 65535, 65535, -1, 0, 0},
    {"large length does not wrap into range", 4, 1, 2, 65535, 10000, 0, 2, 208},
    {"whole table, last 10 bytes out of reach", 8, 1, 0, 65535, 0, 1, 0, 10208},
    {"selector 5", 5, 1, 0, 16, 0, -1, 0, 0},
    {"selector 0", 0, 1, 0, 16, 0, -1, 0, 0},
    {"selector counts by its low byte", 0x104, 1, 0, 16, 32, 0, 0, 16},
    {"bank counts by its low byte", 8, 1, 0x102, 16, 32, 1, 2, 16},
    {"kind counts by its low byte: 0x100 is on-board", 4, 0x100, 0, 16, 2000, -1, 0, 0},
    {"length counts by its low 16 bits", 4, 1, 0, 0x10010, 0, 0, 0, 16},
    {"address counts by its low 16 bits", 4, 1, 0, 16, 0x10020, 0, 0, 16},
    {"length 0", 8, 1, 1, 0, 500, 1, 1, 0},
};

TEST_F(TablesTest, WriteShadingHostCopy) {
    for (const ShadingCase &c : SHADING_CASES) {
        SCOPED_TRACE(c.name);
        uint32_t offset = c.address & 0xFFFF;
        // The caller's bytes are read from data + address on: the buffer ends
        // exactly where the moved bytes end.
        uint32_t size = c.count == 0 ? 1 : offset + c.count;
        auto data = filledBuffer(size, c.selector + c.address);
        std::vector<uint8_t> expected(sizeof shared().calibrationArea);
        std::memcpy(expected.data(), shared().calibrationArea, expected.size());
        if (c.record >= 0 && c.count > 0)
            std::memcpy(expected.data() + c.record * sizeof(CalibrationRecord) + 20 + c.channel * TABLE_BYTES + offset,
                        data.get() + offset, c.count);
        uint64_t before = requests();

        EXPECT_EQ(1, WriteGammaShadingTable(c.selector, c.kind, c.bank, data.get(), c.length, c.address));

        EXPECT_EQ(0, std::memcmp(expected.data(), shared().calibrationArea, expected.size()));
        EXPECT_EQ(before, requests()) << "a host copy sends no request";
        EXPECT_EQ(0u, takeError());
    }
}

TEST_F(TablesTest, ReadShadingHostCopy) {
    for (const ShadingCase &c : SHADING_CASES) {
        if ((c.kind & 0xFF) == 0) continue;  // an on-board read, whose address is not limited
        SCOPED_TRACE(c.name);
        uint32_t offset = c.address & 0xFFFF;
        uint32_t size = c.count == 0 ? 1 : offset + c.count;
        auto data = filledBuffer(size, 99);
        std::vector<uint8_t> expected(data.get(), data.get() + size);
        if (c.record >= 0 && c.count > 0)
            std::memcpy(expected.data() + offset,
                        shared().calibrationArea[c.record].shadingTables[c.channel] + offset, c.count);
        std::vector<uint8_t> area(sizeof shared().calibrationArea);
        std::memcpy(area.data(), shared().calibrationArea, area.size());
        uint64_t before = requests();

        EXPECT_EQ(1, ReadGammaShadingTable(c.selector, c.kind, c.bank, data.get(), c.length, c.address));

        EXPECT_EQ(0, std::memcmp(expected.data(), data.get(), size));
        EXPECT_EQ(0, std::memcmp(area.data(), shared().calibrationArea, area.size())) << "the records stay";
        EXPECT_EQ(before, requests());
        EXPECT_EQ(0u, takeError());
    }
}

TEST_F(TablesTest, LampDataOfTheSelectedRecord) {
    struct Case {
        uint32_t selector;
        int record;  // -1: nothing
    };
    const Case cases[] = {{4, 0}, {8, 1}, {5, -1}, {0, -1}, {12, -1}, {0x108, 1}, {0x204, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector));
        for (int r = 0; r < 2; ++r) shared().calibrationArea[r].calibratedCode = r == 0 ? 4 : 0;
        std::vector<uint8_t> area(sizeof shared().calibrationArea);
        std::memcpy(area.data(), shared().calibrationArea, area.size());

        // Read: exactly 12 bytes, from offset 1 of the record.
        auto out = filledBuffer(12, 3);
        std::vector<uint8_t> expected(out.get(), out.get() + 12);
        if (c.record >= 0) std::memcpy(expected.data(), area.data() + c.record * sizeof(CalibrationRecord) + 1, 12);
        EXPECT_EQ(1, ReadLampOnOffData(c.selector, out.get()));
        EXPECT_EQ(0, std::memcmp(expected.data(), out.get(), 12));

        // Write: into offsets 1..12 only; calibratedCode and the rest stay.
        auto in = filledBuffer(12, c.selector + 40);
        if (c.record >= 0) std::memcpy(area.data() + c.record * sizeof(CalibrationRecord) + 1, in.get(), 12);
        EXPECT_EQ(1, WriteLampOnOffData(c.selector, in.get()));
        EXPECT_EQ(0, std::memcmp(area.data(), shared().calibrationArea, area.size()));
        EXPECT_EQ(4, shared().calibrationArea[0].calibratedCode);
        EXPECT_EQ(0, shared().calibrationArea[1].calibratedCode);
        EXPECT_EQ(0u, takeError());
    }
}

// Kind 0: bytes from the start of the caller's data into on-board lookup
// memory, read back from the model.
TEST_F(TablesTest, WriteOnboardTable) {
    struct Case {
        const char *name;
        uint32_t bank, length, address;
        uint8_t select;    // register 3 value of the bank written
        uint32_t count;    // bytes written at address
        bool request;      // whether the call talks to the chip at all
    };
    const Case cases[] = {
        {"whole table, bank 0", 0, 1024, 0, 0, 1024, true},
        {"bank 2, shortened to the table's end", 2, 100, 1000, 4, 24, true},
        {"bank 5 is bank 1", 5, 20, 10, 2, 20, true},
        {"bank 0x102 counts as 2", 0x102, 20, 10, 4, 20, true},
        {"address 1024: window set, nothing written", 1, 5, 1024, 2, 0, true},
        {"address 1025: nothing at all", 1, 5, 1025, 2, 0, false},
        {"largest address", 0, 65535, 65535, 0, 0, false},
        {"length by its low 16 bits", 1, 0x10400, 0, 2, 1024, true},
        {"largest length does not wrap", 2, 65535, 1000, 4, 24, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A known background in all three banks, through the link directly.
        std::vector<uint8_t> background(2048);
        for (uint8_t bank = 0; bank < 3; ++bank) {
            for (uint32_t i = 0; i < background.size(); ++i) background[i] = pattern(bank + 50, i);
            ASSERT_EQ(0, writeMemory(bank, background.data(), 2048, 0));
        }
        std::vector<uint8_t> before[3] = {memory(0), memory(2), memory(4)};
        auto data = filledBuffer(c.count, c.address + c.bank);
        uint64_t requestsBefore = requests();

        EXPECT_EQ(1, WriteGammaShadingTable(4, 0, c.bank, data.get(), c.length, c.address));

        for (uint8_t select : {0, 2, 4}) {
            std::vector<uint8_t> expected = before[select / 2];
            if (select == c.select) std::memcpy(expected.data() + (c.address & 0xFFFF), data.get(), c.count);
            EXPECT_EQ(expected, memory(select)) << "bank " << select / 2;
        }
        EXPECT_EQ(c.request, requests() > requestsBefore);
        EXPECT_EQ(0u, takeError());
        EXPECT_EQ(0, busyValue());
    }
}

TEST_F(TablesTest, ReadOnboardTable) {
    std::vector<uint8_t> whole(8192);
    for (uint32_t i = 0; i < whole.size(); ++i) whole[i] = pattern(77, i);
    ASSERT_EQ(0, writeMemory(2, whole.data(), 8192, 0));
    struct Case {
        const char *name;
        uint32_t bank, length, address;
        uint32_t count;  // bytes read into the start of the buffer
        uint32_t from;   // address in bank 2 they come from (wrapping at 8192)
    };
    const Case cases[] = {
        {"shortened to 1024", 2, 2000, 0, 1024, 0},
        {"address not limited", 2, 100, 5000, 100, 5000},
        {"wraps at the bank's end", 2, 1024, 8000, 1024, 8000},
        {"13 address bits", 2, 16, 0xFFFF, 16, 0x1FFF},
        {"bank 9 is bank 1, not 2", 9, 16, 0, 16, 0},
        {"length 0", 2, 0, 10, 0, 0},
    };
    std::vector<uint8_t> bank1(8192);
    ASSERT_TRUE(sim::virtualReadMemory(scanner, 2, 0, bank1.data(), 8192));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto data = filledBuffer(c.count, 5);
        std::vector<uint8_t> expected(data.get(), data.get() + (c.count == 0 ? 1 : c.count));
        const std::vector<uint8_t> &source = (c.bank & 0xFF) == 2 ? whole : bank1;
        for (uint32_t i = 0; i < c.count; ++i) expected[i] = source[(c.from + i) % 8192];

        EXPECT_EQ(1, ReadGammaShadingTable(8, 0, c.bank, data.get(), c.length, c.address));

        EXPECT_EQ(0, std::memcmp(expected.data(), data.get(), expected.size()));
        EXPECT_EQ(0u, takeError());
        EXPECT_EQ(0, busyValue());
    }
}

TEST_F(TablesTest, LampsSwitchExactlyTheirRegisters) {
    struct Case {
        uint32_t lamps;
        bool groups[3];
    };
    const Case cases[] = {{1, {true, false, false}}, {2, {false, true, false}}, {3, {false, false, true}},
                          {0, {true, true, true}},   {4, {true, true, true}},   {255, {true, true, true}},
                          {0x101, {true, false, false}}};
    const uint8_t on[4] = {0x00, 0x17, 0x05, 0x00};
    const uint8_t off[4] = {0, 0, 0, 0};
    for (bool switchOn : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(switchOn ? "on " : "off ") + std::to_string(c.lamps));
            ASSERT_EQ(0, writeRegister(38, 0x14));
            for (int r = 44; r < 56; ++r) ASSERT_EQ(0, writeRegister(static_cast<uint8_t>(r), 0xA0 + r));
            std::vector<uint8_t> expected = registers();
            std::vector<std::pair<int, int>> writes{{38, 0x15}};
            expected[38] = 0x15;
            for (int g = 0; g < 3; ++g) {
                if (!c.groups[g]) continue;
                for (int i = 0; i < 4; ++i) {
                    int reg = 44 + 4 * g + i;
                    expected[reg] = switchOn ? on[i] : off[i];
                    writes.emplace_back(reg, expected[reg]);
                }
            }
            sim::traceClear(sim::virtualScannerTrace(scanner));

            EXPECT_EQ(1, switchOn ? LampOnEx(c.lamps, 0x12345678) : LampOffEx(c.lamps, 0x12345678));

            EXPECT_EQ(writes, registerWrites());
            EXPECT_EQ(expected, registers());
            EXPECT_EQ(0u, takeError());
            EXPECT_EQ(0, busyValue());
        }
    }
}

TEST_F(TablesTest, NullPointersTouchNothing) {
    std::vector<uint8_t> area(sizeof shared().calibrationArea);
    std::memcpy(area.data(), shared().calibrationArea, area.size());
    uint8_t gamma[3][256];
    std::memcpy(gamma, shared().gammaTables, sizeof gamma);
    uint64_t before = requests();
    struct Call {
        const char *name;
        int32_t (*call)();
    };
    const Call calls[] = {
        {"SetGammaTable", [] { return SetGammaTable(nullptr, 1, 0); }},
        {"_SetGammaTable", [] { return _SetGammaTable(nullptr, 1, 0); }},
        {"write kind 0", [] { return WriteGammaShadingTable(4, 0, 0, nullptr, 16, 0); }},
        {"write host copy", [] { return WriteGammaShadingTable(4, 1, 0, nullptr, 16, 0); }},
        {"_write", [] { return _WriteGammaShadingTable(8, 1, 0, nullptr, 16, 0); }},
        {"read kind 0", [] { return ReadGammaShadingTable(4, 0, 0, nullptr, 16, 0); }},
        {"read host copy", [] { return ReadGammaShadingTable(8, 1, 2, nullptr, 16, 0); }},
        {"_read", [] { return _ReadGammaShadingTable(8, 0, 2, nullptr, 16, 0); }},
        {"ReadLampOnOffData", [] { return ReadLampOnOffData(4, nullptr); }},
        {"_ReadLampOnOffData", [] { return _ReadLampOnOffData(8, nullptr); }},
        {"WriteLampOnOffData", [] { return WriteLampOnOffData(4, nullptr); }},
        {"_WriteLampOnOffData", [] { return _WriteLampOnOffData(8, nullptr); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, c.call());
        EXPECT_EQ(static_cast<uint32_t>(ERR_BAD_PARAMETERS), takeError());
    }
    // Calls that move no byte never use the pointer: they do what they do
    // with any buffer, which is nothing.
    const Call untouched[] = {
        {"write kind 0, out of range", [] { return WriteGammaShadingTable(4, 0, 0, nullptr, 16, 2000); }},
        {"write host copy, other selector", [] { return WriteGammaShadingTable(5, 1, 0, nullptr, 16, 0); }},
        {"write host copy, beyond the table", [] { return WriteGammaShadingTable(4, 1, 0, nullptr, 16, 10209); }},
        {"write host copy, nothing left", [] { return WriteGammaShadingTable(8, 1, 1, nullptr, 16, 10208); }},
        {"_write host copy, length 0", [] { return _WriteGammaShadingTable(8, 1, 1, nullptr, 0, 100); }},
        {"read host copy, other selector", [] { return ReadGammaShadingTable(0, 1, 0, nullptr, 16, 0); }},
        {"read host copy, beyond the table", [] { return ReadGammaShadingTable(8, 1, 2, nullptr, 16, 0xFFFF); }},
        {"_read host copy, length 0", [] { return _ReadGammaShadingTable(4, 1, 2, nullptr, 0x10000, 0); }},
        {"ReadLampOnOffData, selector 5", [] { return ReadLampOnOffData(5, nullptr); }},
        {"_ReadLampOnOffData, selector 0", [] { return _ReadLampOnOffData(0, nullptr); }},
        {"WriteLampOnOffData, selector 5", [] { return WriteLampOnOffData(5, nullptr); }},
        {"_WriteLampOnOffData, selector 0x105", [] { return _WriteLampOnOffData(0x105, nullptr); }},
    };
    for (const Call &c : untouched) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1, c.call());
        EXPECT_EQ(0u, takeError());
    }
    EXPECT_EQ(0, std::memcmp(area.data(), shared().calibrationArea, area.size()));
    EXPECT_EQ(0, std::memcmp(gamma, shared().gammaTables, sizeof gamma));
    EXPECT_EQ(before, requests());
    EXPECT_EQ(0, busyValue());
}

// The chip calls take the device like every entry point; the host copies
// never wait for it.
TEST_F(TablesTest, ChipCallsWaitForAndRespectTheDevice) {
    uint8_t bytes[16] = {};
    uint8_t gamma[256] = {};
    struct Call {
        const char *name;
        int32_t (*call)(uint8_t *);
    };
    const Call chipCalls[] = {
        {"write kind 0", [](uint8_t *b) { return WriteGammaShadingTable(4, 0, 0, b, 16, 0); }},
        {"read kind 0", [](uint8_t *b) { return ReadGammaShadingTable(4, 0, 0, b, 16, 0); }},
        {"LampOnEx", [](uint8_t *) { return LampOnEx(0, 0); }},
        {"LampOffEx", [](uint8_t *) { return LampOffEx(2, 0); }},
    };
    struct Holder {
        const char *name;
        int busy, scan;
        uint32_t leastWait;  // virtual ms spent before the refusal
    };
    // busy 1: another call that may end soon, waited for 500 ms; busy 2 or
    // a session (here or elsewhere): refused at once.
    const Holder holders[] = {{"one call", 1, 0, 500}, {"two calls", 2, 0, 0}, {"a session", 0, 1, 0},
                              {"a call in a session", 1, 1, 0}};
    for (const Holder &h : holders) {
        for (const Call &c : chipCalls) {
            SCOPED_TRACE(std::string(h.name) + ", " + c.name);
            for (int i = 0; i < h.busy; ++i) busyIncrement();
            for (int i = 0; i < h.scan; ++i) scanIncrement();
            uint64_t before = requests();
            uint32_t start = clock.now;
            EXPECT_EQ(0, c.call(bytes));
            EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
            EXPECT_GE(clock.now - start, h.leastWait);
            EXPECT_LT(clock.now - start, h.leastWait + 50);
            EXPECT_EQ(before, requests());
            EXPECT_EQ(h.busy, busyValue());
            EXPECT_EQ(h.scan, scanValue());
            // The host copies go on regardless.
            EXPECT_EQ(1, WriteGammaShadingTable(8, 1, 0, bytes, 16, 0));
            EXPECT_EQ(1, ReadLampOnOffData(4, bytes));
            EXPECT_EQ(1, SetGammaTable(gamma, 1, 0));
            for (int i = 0; i < h.busy; ++i) busyDecrement();
            for (int i = 0; i < h.scan; ++i) scanDecrement();
        }
    }
    // Free again: every chip call goes through.
    for (const Call &c : chipCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1, c.call(bytes));
        EXPECT_EQ(0, busyValue());
    }
}

TEST_F(TablesTest, FailedRequestsReport155AndReleaseTheDevice) {
    uint8_t bytes[1024] = {};
    struct Case {
        const char *name;
        uint64_t failAt;  // request that fails, counted from the call's first
        int32_t (*call)(uint8_t *);
        int lampRegistersChanged;  // LampOnEx: group registers written before the failure
    };
    // Each register write is a select and a data request; a memory transfer
    // is three register writes, then the select of port 6, the bulk setup
    // and the block itself.
    const Case cases[] = {
        {"write kind 0, bank register", 1, [](uint8_t *b) { return WriteGammaShadingTable(4, 0, 1, b, 1024, 0); }, 0},
        {"write kind 0, the block", 9, [](uint8_t *b) { return WriteGammaShadingTable(4, 0, 1, b, 1024, 0); }, 0},
        {"read kind 0, the block", 9, [](uint8_t *b) { return ReadGammaShadingTable(4, 0, 1, b, 1024, 0); }, 0},
        {"LampOnEx, register 38", 2, [](uint8_t *) { return LampOnEx(0, 0); }, 0},
        {"LampOnEx, fifth group register", 2 + 2 * 5, [](uint8_t *) { return LampOnEx(0, 0); }, 4},
        {"LampOffEx, last register", 2 + 2 * 4, [](uint8_t *) { return LampOffEx(3, 0); }, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int r = 44; r < 56; ++r) ASSERT_EQ(0, writeRegister(static_cast<uint8_t>(r), 0xEE));
        failRequestFromNow(c.failAt);
        EXPECT_EQ(0, c.call(bytes));
        EXPECT_EQ(static_cast<uint32_t>(ERR_DEVICE_IO), takeError());
        EXPECT_EQ(0, busyValue());
        sim::virtualSetFaults(scanner, sim::ChipFaults{});
        int changed = 0;
        for (int r = 44; r < 56; ++r) changed += sim::virtualRegister(scanner, static_cast<uint8_t>(r)) != 0xEE;
        EXPECT_EQ(c.lampRegistersChanged, changed);
    }
}

TEST_F(TablesTest, TwinsForward) {
    auto table = filledBuffer(256, 11);
    EXPECT_EQ(1, _SetGammaTable(table.get(), 3, 0));
    EXPECT_EQ(0, std::memcmp(table.get(), shared().gammaTables[2], 256));

    auto data = filledBuffer(64, 12);
    EXPECT_EQ(1, _WriteGammaShadingTable(8, 1, 2, data.get(), 32, 32));
    EXPECT_EQ(0, std::memcmp(data.get() + 32, shared().calibrationArea[1].shadingTables[2] + 32, 32));
    auto back = filledBuffer(64, 13);
    EXPECT_EQ(1, _ReadGammaShadingTable(8, 1, 2, back.get(), 32, 32));
    EXPECT_EQ(0, std::memcmp(data.get() + 32, back.get() + 32, 32));

    EXPECT_EQ(1, _WriteGammaShadingTable(0, 0, 1, data.get(), 64, 100));
    std::vector<uint8_t> onboard(64);
    ASSERT_TRUE(sim::virtualReadMemory(scanner, 2, 100, onboard.data(), 64));
    EXPECT_EQ(0, std::memcmp(data.get(), onboard.data(), 64));
    auto fromChip = filledBuffer(64, 14);
    EXPECT_EQ(1, _ReadGammaShadingTable(0, 0, 1, fromChip.get(), 64, 100));
    EXPECT_EQ(0, std::memcmp(data.get(), fromChip.get(), 64));

    auto lamps = filledBuffer(12, 15);
    EXPECT_EQ(1, _WriteLampOnOffData(4, lamps.get()));
    auto lampsBack = filledBuffer(12, 16);
    EXPECT_EQ(1, _ReadLampOnOffData(4, lampsBack.get()));
    EXPECT_EQ(0, std::memcmp(lamps.get(), lampsBack.get(), 12));

    EXPECT_EQ(1, _LampOnEx(2, 0));
    EXPECT_EQ(0x17, sim::virtualRegister(scanner, 49));
    EXPECT_EQ(1, _LampOffEx(2, 0));
    EXPECT_EQ(0x00, sim::virtualRegister(scanner, 49));
}

// The caller's own scan session holds the device for the caller: the chip
// calls go ahead between SetScanParameter and StartScan and once the scan
// has delivered its last line, and are refused (150) while its reader still
// reads the scan.
TEST(TablesInOwnSession, ChipCallsBeforeTheScanAndAfterItsLastLine) {
    ScanRig rig;
    ASSERT_TRUE(rig.ready);
    struct Call {
        const char *name;
        int32_t (*call)(uint8_t *);
    };
    const Call chipCalls[] = {
        {"LampOnEx", [](uint8_t *) { return LampOnEx(0, 0); }},
        {"_LampOffEx", [](uint8_t *) { return _LampOffEx(2, 0); }},
        {"read kind 0", [](uint8_t *b) { return ReadGammaShadingTable(4, 0, 0, b, 16, 0); }},
        {"write kind 0", [](uint8_t *b) { return WriteGammaShadingTable(4, 0, 1, b, 16, 0); }},
    };
    uint8_t bytes[16] = {};
    auto allGoThrough = [&](const char *when) {
        for (const Call &c : chipCalls) {
            SCOPED_TRACE(std::string(when) + ", " + c.name);
            EXPECT_EQ(1, c.call(bytes));
            EXPECT_EQ(0u, takeError());
            EXPECT_EQ(0, busyValue());
            EXPECT_EQ(1, scanValue());
            EXPECT_EQ(1u, process().sessionOpen);
        }
    };

    // Colour, 300 dpi, 8.5 x 1 inch through a 64 KiB ring: far more than
    // the ring and the FIFO hold, so the reader is still reading after
    // StartScan until the image is taken.
    const ScanParameters p = scanRequest(0, 300, 2550, 300, 300, 300, 4, 24);
    ASSERT_EQ(1, rig.setScan(p)) << process().lastError;
    ASSERT_EQ(1, SetScanBlockSizes(65536));
    allGoThrough("before StartScan");
    // The lamp call reached the chip: group 0 switched on.
    EXPECT_EQ(0x17, sim::virtualRegister(rig.scanner, 45));

    ASSERT_EQ(1, StartScan()) << process().lastError;
    ASSERT_TRUE(readerRunning());
    for (const Call &c : chipCalls) {
        SCOPED_TRACE(std::string("while the reader reads, ") + c.name);
        EXPECT_EQ(0, c.call(bytes));
        EXPECT_EQ(static_cast<uint32_t>(ERR_BUSY), takeError());
        EXPECT_EQ(0, busyValue());
        EXPECT_EQ(1, scanValue());
    }

    const uint32_t lineBytes = shared().scan.outBytesPerLine;
    std::vector<uint8_t> line(lineBytes);
    for (uint32_t i = 0; i < p.lineCount; ++i) ASSERT_EQ(1, ReadScan(0, line.data(), lineBytes)) << "line " << i;
    // The reader may still be sending the scan's end (stop, lamps off,
    // carriage home): a short call's wait, let it pass nearly in real time.
    rig.clock.speed = 1;
    allGoThrough("after the last ReadScan");

    EXPECT_EQ(1, StopScan());
    EXPECT_EQ(0, busyValue());
    EXPECT_EQ(0, scanValue());
}

}  // namespace
