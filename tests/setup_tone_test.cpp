// The tone tables: the curves' worked values and shape, which knot set and
// row a scan gets, the gamma table each channel goes through, which banks
// are written, and a read-back mismatch part-way through an upload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api/shared_state.h"
#include "bringup/register_image.h"
#include "do418z.h"
#include "link/onboard_memory.h"
#include "setup/scan_registers.h"
#include "setup/tone_tables.h"
#include "sim/virtual_scanner.h"
#include "support/scan_rig.h"
#include "support/warm_scanner.h"

namespace {

using testing_support::WarmScanner;

// Builds the 256-entry curve for one knot set and row into a fresh vector.
std::vector<uint8_t> curveOf(ToneSet set, int row) {
    std::vector<uint8_t> curve(256);
    buildToneCurve(set, row, curve.data());
    return curve;
}

// Returns the first entry at 255, or -1 if the curve never reaches it.
int firstFullEntry(const std::vector<uint8_t> &curve) {
    for (int i = 0; i < 256; ++i)
        if (curve[i] == 255) return i;
    return -1;
}

TEST(ToneCurve, WorkedValues) {
    struct Case {
        ToneSet set;
        int row;
        int entry;
        int value;
    } cases[] = {
        {ToneSet::Colour4, 0, 3, 3},   {ToneSet::Colour4, 0, 100, 108}, {ToneSet::Colour4, 0, 200, 226},
        {ToneSet::Colour8, 2, 100, 104}, {ToneSet::Colour8, 2, 200, 219}, {ToneSet::Grey, 0, 3, 2},
    };
    // Pins single entries; a change to a set's knots shows up here as a changed number.
    for (const Case &c : cases) {
        EXPECT_EQ(curveOf(c.set, c.row)[c.entry], c.value) << "set " << int(c.set) << " row " << c.row
                                                           << " entry " << c.entry;
    }
    // Colour4 row 0 saturates at entry 223 and Colour8 row 2 at entry 228, the two ends of the
    // range that the next test allows.
    EXPECT_EQ(firstFullEntry(curveOf(ToneSet::Colour4, 0)), 223);
    EXPECT_EQ(firstFullEntry(curveOf(ToneSet::Colour8, 2)), 228);
}

TEST(ToneCurve, EveryRowStartsAtIdentityRisesAndSaturates) {
    for (ToneSet set : {ToneSet::Colour4, ToneSet::Grey, ToneSet::Colour8}) {
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(testing::Message() << "set " << int(set) << " row " << row);
            std::vector<uint8_t> curve = curveOf(set, row);
            EXPECT_EQ(curve[0], 0);
            EXPECT_EQ(curve[1], 1);
            EXPECT_EQ(curve[2], 2);
            // Grey row 0 is the only curve that dips below identity at entry 3, where it gives 2.
            EXPECT_EQ(curve[3], set == ToneSet::Grey && row == 0 ? 2 : 3);
            EXPECT_EQ(curve[4], 4);
            // Curves never fall; the assertion stops at the first drop so that one fault does not
            // report 255 times.
            for (int i = 1; i < 256; ++i) ASSERT_LE(curve[i - 1], curve[i]) << "entry " << i;
            int full = firstFullEntry(curve);
            EXPECT_GE(full, 223);
            EXPECT_LE(full, 228);
            EXPECT_EQ(curve[255], 255);
        }
    }
}

// A scan's mode and speed code in place, a fresh chip memory, and gamma
// tables that tell the three channels apart.
struct ToneUpload : ::testing::Test {
    WarmScanner scanner;
    void SetUp() override {
        ASSERT_TRUE(scanner.ready);
        // The register save list is built before any upload, as the upload works from it.
        buildRegisterSaveList();
        // Identity gamma tables mean a bank should hold the raw curve.
        for (int c = 0; c < 3; ++c)
            for (int e = 0; e < 256; ++e) shared().gammaTables[c][e] = static_cast<uint8_t>(e);
    }
    void prepare(uint16_t colourMode, uint8_t speedCode) {
        shared().scan.colourMode = colourMode;
        // Places the speed code in register 8, where the upload reads it to choose a curve.
        ASSERT_TRUE(setScanValue(8, speedCode));
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        // Every chip memory is filled with 0xA5 under the device lock, so a bank the upload never
        // writes can be recognised.
        for (auto &memory : scanner.device.memory) std::fill(memory.begin(), memory.end(), 0xA5);
    }
    // Byte 4k of a bank's image is table entry k.
    std::vector<uint8_t> tableInBank(uint8_t bank) {
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        // Bank b is held in memory select b × 2, with table entry k at byte 4k of its image.
        const std::vector<uint8_t> &memory = scanner.device.memory[bank * 2];
        std::vector<uint8_t> table(256);
        for (int k = 0; k < 256; ++k) table[k] = memory[4 * k];
        return table;
    }
    bool bankUntouched(uint8_t bank) {
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        const std::vector<uint8_t> &memory = scanner.device.memory[bank * 2];
        // A bank counts as untouched only if every byte of its whole image is still 0xA5.
        for (uint32_t i = 0; i < TABLE_IMAGE_BYTES; ++i)
            if (memory[i] != 0xA5) return false;
        return true;
    }
};

TEST_F(ToneUpload, ColourLoadsOneCurvePerChannelBySpeedCode) {
    for (uint8_t code : {4, 8}) {
        SCOPED_TRACE(testing::Message() << "speed code " << int(code));
        prepare(4, code);
        ASSERT_EQ(uploadToneTables(), 0);
        // In colour, speed code 8 selects Colour8 and any other code selects Colour4; bank c holds
        // row c.
        const ToneSet set = code == 8 ? ToneSet::Colour8 : ToneSet::Colour4;
        for (uint8_t c = 0; c < 3; ++c) {
            std::vector<uint8_t> table = tableInBank(c);
            EXPECT_EQ(table, curveOf(set, c)) << "bank " << int(c);
            EXPECT_EQ(table[0], 0);
            EXPECT_EQ(table[255], 255);
        }
    }
    // The worked values as the chip holds them.
    prepare(4, 4);
    ASSERT_EQ(uploadToneTables(), 0);
    EXPECT_EQ(tableInBank(0)[100], 108);
    EXPECT_EQ(tableInBank(0)[200], 226);
    prepare(4, 8);
    ASSERT_EQ(uploadToneTables(), 0);
    EXPECT_EQ(tableInBank(2)[100], 104);
    EXPECT_EQ(tableInBank(2)[200], 219);
}

TEST_F(ToneUpload, ColourChannelsGoThroughTheirOwnGammaTables) {
    for (int e = 0; e < 256; ++e) {
        // Three different gamma tables show that each bank goes through its own: entry e holds
        // gamma[c][curve[e]], so bank 0 comes out inverted.
        shared().gammaTables[0][e] = static_cast<uint8_t>(255 - e);
        shared().gammaTables[1][e] = static_cast<uint8_t>(e / 2);
        shared().gammaTables[2][e] = static_cast<uint8_t>(e | 1);
    }
    prepare(4, 4);
    ASSERT_EQ(uploadToneTables(), 0);
    for (uint8_t c = 0; c < 3; ++c) {
        std::vector<uint8_t> curve = curveOf(ToneSet::Colour4, c);
        std::vector<uint8_t> table = tableInBank(c);
        for (int e = 0; e < 256; ++e) ASSERT_EQ(table[e], shared().gammaTables[c][curve[e]]) << c << " " << e;
    }
}

TEST_F(ToneUpload, OneChannelScansLoadOnlyBankTwoThroughTheSecondGammaTable) {
    struct Case {
        uint16_t mode;
        uint8_t speedCode;
        int row;
    } cases[] = {
        {2, 10, 2}, {2, 4, 0}, {2, 7, 1}, {2, 8, 1}, {2, 5, 1}, {2, 9, 2}, {0, 4, 0}, {1, 6, 1}, {3, 3, 0}, {5, 12, 2},
    };
    // Tables 0 and 2 must make no difference to a one-channel scan.
    for (int e = 0; e < 256; ++e) {
        // Tables 0 and 2 are constant, and table 1 is inverted, so bank 2 must hold 255 − curve
        // and nothing else.
        shared().gammaTables[0][e] = 0;
        shared().gammaTables[1][e] = static_cast<uint8_t>(255 - e);
        shared().gammaTables[2][e] = 255;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " speed code " << int(c.speedCode));
        prepare(c.mode, c.speedCode);
        ASSERT_EQ(uploadToneTables(), 0);
        std::vector<uint8_t> curve = curveOf(ToneSet::Grey, c.row);
        std::vector<uint8_t> expected(256);
        for (int e = 0; e < 256; ++e) expected[e] = static_cast<uint8_t>(255 - curve[e]);
        EXPECT_EQ(tableInBank(2), expected);
        // Banks 0 and 1 still hold the fill pattern.
        EXPECT_TRUE(bankUntouched(0));
        EXPECT_TRUE(bankUntouched(1));
    }
}

TEST_F(ToneUpload, ReadBackMismatchInBankOneStopsAfterBankZero) {
    prepare(4, 4);
    {
        std::lock_guard<std::mutex> guard(scanner.device.lock);
        // Flips bit 4 of byte 300 of bank 1 in every read that covers it, while the written data
        // stays correct.
        scanner.device.memoryReadHook = [](uint8_t memory, uint16_t address, uint8_t *data, uint32_t count) {
            // Bank 1 is memory select 2; one byte of its image reads back wrong.
            if (memory == 2 && address <= 300 && address + count > 300) data[300 - address] ^= 0x10;
        };
    }
    // The upload fails with ERR_MEMORY_VERIFY after bank 0 is complete, and bank 2 is never
    // written.
    EXPECT_EQ(uploadToneTables(), ERR_MEMORY_VERIFY);
    EXPECT_EQ(tableInBank(0), curveOf(ToneSet::Colour4, 0));
    EXPECT_TRUE(bankUntouched(2));
}

// The same on the virtual scanner after a bring-up: its memory read-back
// fault changes one byte of bank 1 on the way back.
TEST(ToneUploadOnTheScanner, ReadBackMismatchInBankOneAfterBankZeroWasWritten) {
    testing_support::ScanRig rig;
    ASSERT_TRUE(rig.ready);
    shared().scan.colourMode = 4;
    ASSERT_TRUE(setScanValue(8, 4));
    for (int c = 0; c < 3; ++c)
        for (int e = 0; e < 256; ++e) shared().gammaTables[c][e] = static_cast<uint8_t>(e);
    // Pre-filling every bank with 0x5A shows afterwards which banks the upload reached.
    std::vector<uint8_t> blank(TABLE_IMAGE_BYTES, 0x5A);
    for (uint8_t bank = 0; bank < 3; ++bank) ASSERT_EQ(writeMemory(bank, blank.data(), TABLE_IMAGE_BYTES, 0), 0);
    sim::ChipFaults faults;
    // Corrupts memory select 2 (bank 1) at address 512 by XOR 0x01 on the way back.
    faults.corruptMemory = 2;  // bank 1
    faults.corruptAddress = 512;
    faults.corruptXor = 0x01;
    sim::virtualSetFaults(rig.scanner, faults);
    EXPECT_EQ(uploadToneTables(), ERR_MEMORY_VERIFY);
    // The faults are cleared so that the reads below return what the chip really holds.
    sim::virtualSetFaults(rig.scanner, sim::ChipFaults{});

    std::vector<uint8_t> image(TABLE_IMAGE_BYTES), expected(TABLE_IMAGE_BYTES);
    for (uint8_t bank = 0; bank < 3; ++bank) {
        ASSERT_TRUE(sim::virtualReadMemory(rig.scanner, static_cast<uint8_t>(bank * 2), 0, image.data(), TABLE_IMAGE_BYTES));
        if (bank == 2) {
            EXPECT_EQ(image, blank) << "bank 2 is not reached";
            continue;
        }
        // Banks 0 and 1 hold their new tables: the fault is in the read-back only.
        std::vector<uint8_t> curve = curveOf(ToneSet::Colour4, bank);
        // Expands the 256-entry curve into the bank image layout for comparison with what the chip
        // holds.
        expandTable(curve.data(), expected.data());
        EXPECT_EQ(image, expected) << "bank " << int(bank);
    }
}

}  // namespace
