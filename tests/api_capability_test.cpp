// The capability records byte for byte (every byte the tables do not name is
// 0 whatever the caller's buffer held), the shared copy scan setup checks
// against, the fixed feeder answers, and refused null pointers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>

#include "api/shared_state.h"
#include "do418z.h"

namespace {

// Expected record image built by offset; data is value-initialised, so every byte no setter names
// stays 0, as the records must.
template <size_t N>
struct Bytes {
    std::array<uint8_t, N> data{};
    // Copies the characters without the terminator, so a following field is never overwritten by a
    // 0 byte it does not own.
    void text(size_t offset, const char *value) { std::memcpy(&data[offset], value, std::strlen(value)); }
    void u8(size_t offset, uint8_t value) { data[offset] = value; }
    // Little-endian: 600 (0x0258) becomes 0x58 at offset and 0x02 at offset + 1.
    void u16(size_t offset, uint16_t value) {
        data[offset] = static_cast<uint8_t>(value & 0xFF);
        data[offset + 1] = static_cast<uint8_t>(value >> 8);
    }
    // Low byte first: 0x80810000 is laid down as 00 00 81 80.
    void u32(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
};

// The 44-byte short record: the 12-character text fills offsets 0..11 exactly, and bytes 30 and
// 32..43 are left 0.
Bytes<44> expectedRecord() {
    Bytes<44> b;
    b.text(0, "DO418Z  1.12");
    b.u16(12, 600);
    b.u16(14, 600);
    b.u16(16, 1200);
    b.u8(18, 0x89);
    b.u8(19, 1);
    b.u8(20, 0xA0);
    b.u8(21, 0x80);
    b.u16(22, 2552);
    b.u16(24, 3508);
    b.u16(26, 2552);
    b.u16(28, 4200);
    b.u8(31, 2);
    return b;
}

// The 142-byte extended record; only the field at 72 depends on the argument, and bytes from 113
// to the end stay 0.
Bytes<142> expectedRecordEx(uint32_t stamp) {
    Bytes<142> b;
    b.text(0, "RUVUR");
    b.text(12, "DE-41729V");
    b.text(32, "1.12");
    b.text(40, "USB");
    b.text(52, "UNKNOW");
    b.u8(60, 1);
    b.u32(68, 0x80810000u);
    b.u32(72, stamp);
    b.u16(80, 2552);
    b.u16(82, 3508);
    b.u16(84, 2552);
    b.u16(86, 4200);
    b.u16(88, 600);
    b.u16(90, 600);
    b.u16(92, 1200);
    b.u16(94, 600);
    b.u16(96, 1200);
    b.u16(98, 160);
    b.u16(100, 128);
    // Nine single bytes written at 104..112 in one copy.
    const uint8_t tail[] = {0xC0, 0x90, 1, 1, 8, 1, 1, 8, 8};
    std::memcpy(&b.data[104], tail, sizeof tail);
    return b;
}

// Checks every offset instead of stopping at the first mismatch, so one run shows all wrong bytes
// with their offsets.
template <size_t N>
void expectBytes(const void *actual, const Bytes<N> &expected) {
    const auto *got = static_cast<const uint8_t *>(actual);
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(got[i], expected.data[i]) << "offset " << i;
}

// Resets in both SetUp and TearDown, so each test starts from, and leaves behind, detached, zeroed
// shared and process state.
class Capability : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // Detaches before the shared block is zeroed.
        processDetach();
        std::memset(&shared(), 0, sizeof(SharedState));
        process() = ProcessState{};
    }
};

// Each entry and its underscore twin, with three fill patterns: a byte the call skipped would read
// back as the fill instead of 0.
TEST_F(Capability, ShortRecordByteForByte) {
    for (auto call : {&GetScannerAbility, &_GetScannerAbility}) {
        for (uint8_t fill : {0x00, 0xCC, 0xFF}) {
            CapabilityRecord record;
            std::memset(&record, fill, sizeof record);
            EXPECT_EQ(call(&record), 1);
            expectBytes(&record, expectedRecord());
        }
    }
    // A successful call leaves no error code behind.
    EXPECT_EQ(process().lastError, 0u);
}

// The stamp field is checked both when unset (0) and once set; the copy is pre-filled with 0x5A
// and its valid flag cleared, so passing proves the call rewrote the whole copy and set the flag.
TEST_F(Capability, ExtendedRecordReportsTheInitialisedStampOnceSet) {
    for (uint32_t stamp : {0u, INITIALISED_STAMP}) {
        shared().scan.initialisedStamp = stamp;
        for (auto call : {&GetScannerAbilityEx, &_GetScannerAbilityEx}) {
            for (uint8_t fill : {0x00, 0xCC, 0xFF}) {
                SCOPED_TRACE(testing::Message() << std::hex << stamp << " fill " << int(fill));
                CapabilityRecordEx record;
                std::memset(&record, fill, sizeof record);
                std::memset(shared().abilityRecordCopy, 0x5A, sizeof shared().abilityRecordCopy);
                shared().scan.abilityRecordValid = 0;
                EXPECT_EQ(call(&record), 1);
                expectBytes(&record, expectedRecordEx(stamp));
                expectBytes(shared().abilityRecordCopy, expectedRecordEx(stamp));
                EXPECT_EQ(shared().scan.abilityRecordValid, 1u);
            }
        }
    }
}

// Source and destination are the same buffer; the result must still match byte for byte.
TEST_F(Capability, SharedCopyMayBeTheDestination) {
    // Scan setup fills the copy in place when it is not valid.
    std::memset(shared().abilityRecordCopy, 0xA5, sizeof shared().abilityRecordCopy);
    shared().scan.initialisedStamp = INITIALISED_STAMP;
    auto *copy = reinterpret_cast<CapabilityRecordEx *>(shared().abilityRecordCopy);
    EXPECT_EQ(GetScannerAbilityEx(copy), 1);
    expectBytes(shared().abilityRecordCopy, expectedRecordEx(INITIALISED_STAMP));
    EXPECT_EQ(shared().scan.abilityRecordValid, 1u);
}

// Each call writes one byte; the sentinels on both sides catch any wider write.
TEST_F(Capability, FeederAnswersAreFixed) {
    struct Case {
        const char *name;
        int32_t (*call)(uint8_t *);
        uint8_t answer;
    } cases[] = {{"GetADFStatus", &GetADFStatus, 0},
                 {"_GetADFStatus", &_GetADFStatus, 0},
                 {"GetEOPStatusEx", &GetEOPStatusEx, 1},
                 {"_GetEOPStatusEx", &_GetEOPStatusEx, 1}};
    for (const Case &c : cases) {
        uint8_t around[3] = {0x77, 0x77, 0x77};
        EXPECT_EQ(c.call(&around[1]), 1) << c.name;
        EXPECT_EQ(around[1], c.answer) << c.name;
        EXPECT_EQ(around[0], 0x77) << c.name << ": one byte only";
        EXPECT_EQ(around[2], 0x77) << c.name << ": one byte only";
    }
}

// Run after the copy is pre-filled, so a refusal that touched the shared copy or its flag would
// show.
TEST_F(Capability, NullPointersAreRefusedAndNothingChanges) {
    std::memset(shared().abilityRecordCopy, 0x5A, sizeof shared().abilityRecordCopy);
    struct Case {
        const char *name;
        int32_t (*call)();
    } cases[] = {
        {"GetScannerAbility", [] { return GetScannerAbility(nullptr); }},
        {"_GetScannerAbility", [] { return _GetScannerAbility(nullptr); }},
        {"GetScannerAbilityEx", [] { return GetScannerAbilityEx(nullptr); }},
        {"_GetScannerAbilityEx", [] { return _GetScannerAbilityEx(nullptr); }},
        {"GetADFStatus", [] { return GetADFStatus(nullptr); }},
        {"_GetADFStatus", [] { return _GetADFStatus(nullptr); }},
        {"GetEOPStatusEx", [] { return GetEOPStatusEx(nullptr); }},
        {"_GetEOPStatusEx", [] { return _GetEOPStatusEx(nullptr); }},
    };
    for (const Case &c : cases) {
        // Cleared each round, so every case must set ERR_BAD_PARAMETERS itself rather than inherit
        // it.
        process().lastError = 0;
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BAD_PARAMETERS)) << c.name;
        EXPECT_EQ(shared().scan.abilityRecordValid, 0u) << c.name;
        for (uint8_t byte : shared().abilityRecordCopy) ASSERT_EQ(byte, 0x5A) << c.name;
    }
}

}  // namespace
