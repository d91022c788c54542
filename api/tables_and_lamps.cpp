// The table and lamp exports: the gamma tables the next scan composes into
// its tone tables, direct access to the lookup tables in on-board memory, the
// host copies of the shading tables and lamp registers kept in the
// calibration records, and switching the lamp groups. These are entry points
// above the device link; nothing below them includes or calls them.
//
// Every length is clamped before any byte moves, so a copy never reaches past
// the record's table or past the part of the caller's buffer the call names.
// The calls that talk to the chip take the device like any other entry point
// (wait up to 500 ms for a short call, refuse with 150 while another call or
// another process's scan session holds it): a lamp or memory request dropped
// into the middle of someone's scan or calibration would spoil its image, and
// the register select it needs would send the reader's FIFO stream to the
// wrong register. Inside the caller's own session the device is the caller's
// already: the calls go ahead between SetScanParameter and StartScan and once
// the scan's reader has sent its last request, and are refused while the
// reader still reads.
//
// A null pointer is refused only where the call would read or write through
// it; a call that moves no byte (another selector, an address past the
// table, nothing left after clamping) returns 1 whatever the pointer.
#include <atomic>
#include <cstring>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/chip_commands.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/tick_clock.h"

namespace {

constexpr int GAMMA_CHANNELS = 3;
constexpr int GAMMA_ENTRIES = 256;
constexpr uint8_t DEFAULT_GAMMA_INDEX = 1;

constexpr uint8_t HIGHEST_BANK = 2;
constexpr uint8_t FALLBACK_BANK = 1;
constexpr uint32_t ONBOARD_TABLE_BYTES = TABLE_IMAGE_BYTES;  // the reachable part of a bank
constexpr uint32_t SHADING_REACH = 10208;                   // 5104 entries of 16 bits

constexpr uint8_t SELECT_CALIBRATION4 = 4;
constexpr uint8_t SELECT_CALIBRATION8 = 8;
constexpr int LAMP_DATA_OFFSET = 1;   // registerValues[0..11] of a record
constexpr int LAMP_DATA_BYTES = 12;   // registers 44..55

constexpr uint8_t FIRST_LAMP_REGISTER = 44;
constexpr int LAMP_GROUPS = 3;
constexpr int LAMP_GROUP_REGISTERS = 4;
constexpr uint8_t LAMP_ON_PATTERN[LAMP_GROUP_REGISTERS] = {0x00, 0x17, 0x05, 0x00};
constexpr uint8_t LAMP_OFF_PATTERN[LAMP_GROUP_REGISTERS] = {0x00, 0x00, 0x00, 0x00};

static_assert(offsetof(CalibrationRecord, registerValues) == LAMP_DATA_OFFSET);
static_assert(SHADING_REACH <= sizeof(CalibrationRecord{}.shadingTables[0]));

// A null pointer the call would use: nothing else happens.
int32_t refuse() {
    process().lastError = ERR_BAD_PARAMETERS;
    return 0;
}

uint8_t byteArgument(uint32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

uint16_t wordArgument(uint32_t value) {
    return static_cast<uint16_t>(value & 0xFFFF);
}

uint8_t clampBank(uint8_t bank) {
    return bank > HIGHEST_BANK ? FALLBACK_BANK : bank;
}

// The record a selector names, or null for any value but 4 and 8.
CalibrationRecord *selectedRecord(uint8_t selector) {
    if (selector == SELECT_CALIBRATION4) return &shared().calibrationArea[0];
    if (selector == SELECT_CALIBRATION8) return &shared().calibrationArea[1];
    return nullptr;
}

// How many bytes from `address` on stay below `limit`; the sum is taken in
// 32 bits so that a large length cannot wrap back into range.
uint32_t clampedLength(uint32_t address, uint32_t length, uint32_t limit) {
    return address + length > limit ? limit - address : length;
}

// No reader thread of this process talks to the chip: none was started, or
// the one that runs has sent the scan's last request (it sets scanDone after
// the end-of-scan stop and sends nothing more).
bool readerQuiet() {
    return !readerRunning() || std::atomic_ref<uint32_t>(shared().scan.scanDone).load() != 0;
}

// A reader asleep on a full ring reads on only when the caller takes lines.
bool readerWaitsForTheCaller() {
    return readerRunning() && std::atomic_ref<uint32_t>(shared().scan.readerSuspended).load() != 0;
}

// The entry inside this process's own session: the reader that is finishing
// the scan, and another call of this process, are waited for like a short
// call (up to ENTRY_WAIT_MS); a reader that waits for the caller to take
// lines, or is still reading when the wait ends, refuses the call with 150.
// The wait sleeps a millisecond a round and also ends after ENTRY_WAIT_MS
// rounds: the reader's last requests take real time whatever the clock.
int enterOwnSession() {
    const uint32_t start = tickCount();
    for (uint32_t rounds = 0;; ++rounds) {
        if (readerQuiet() && enterSessionCall()) return 0;
        if (readerWaitsForTheCaller()) return ERR_BUSY;
        if (rounds >= ENTRY_WAIT_MS || tickCount() - start >= ENTRY_WAIT_MS) return ERR_BUSY;
        sleepMs(1);
    }
}

// Takes the device for a call that sends requests; releaseDevice gives it
// back on every way out.
int holdDevice() {
    if (int error = deviceAvailable()) return error;
    if (process().sessionOpen != 0) return enterOwnSession();
    return enterDeviceGuard();
}

void releaseDevice() {
    busyDecrement();
}

// The host copy of kind != 0: the same offset in the record's table and in
// the caller's buffer. 1, or 0 with 151 for a null buffer it would use.
int32_t copyShading(uint8_t selector, uint8_t bank, uint8_t *callerBytes, uint32_t length, uint32_t address,
                    bool intoRecord) {
    if (address > SHADING_REACH) return 1;
    length = clampedLength(address, length, SHADING_REACH);
    CalibrationRecord *record = selectedRecord(selector);
    if (record == nullptr || length == 0) return 1;
    if (callerBytes == nullptr) return refuse();
    uint8_t *table = record->shadingTables[clampBank(bank)];
    if (intoRecord) std::memcpy(table + address, callerBytes + address, length);
    else std::memcpy(callerBytes + address, table + address, length);
    return 1;
}

// Register 38 first, then the four registers of each selected group, group
// by group in ascending order. Writes made before a failure stay.
int setLampGroups(uint8_t lamps, const uint8_t (&pattern)[LAMP_GROUP_REGISTERS]) {
    int onlyGroup = (lamps >= 1 && lamps <= LAMP_GROUPS) ? lamps - 1 : -1;
    if (int error = writeRegister(REG_LINE_MODE, LINE_MODE_COLOUR)) return error;
    for (int group = 0; group < LAMP_GROUPS; ++group) {
        if (onlyGroup >= 0 && group != onlyGroup) continue;
        for (int i = 0; i < LAMP_GROUP_REGISTERS; ++i) {
            uint8_t reg = static_cast<uint8_t>(FIRST_LAMP_REGISTER + group * LAMP_GROUP_REGISTERS + i);
            if (int error = writeRegister(reg, pattern[i])) return error;
        }
    }
    return 0;
}

int32_t switchLamps(uint32_t lamps, const uint8_t (&pattern)[LAMP_GROUP_REGISTERS]) {
    if (int error = holdDevice()) return entryResult(error);
    int error = setLampGroups(byteArgument(lamps), pattern);
    releaseDevice();
    return entryResult(error);
}

}  // namespace

int32_t SetGammaTable(const uint8_t *table, uint32_t channel, uint32_t) {
    if (table == nullptr) return refuse();
    uint8_t value = byteArgument(channel);
    uint8_t index = (value >= 1 && value <= GAMMA_CHANNELS) ? value - 1 : DEFAULT_GAMMA_INDEX;
    std::memcpy(shared().gammaTables[index], table, GAMMA_ENTRIES);
    return 1;
}

int32_t _SetGammaTable(const uint8_t *table, uint32_t channel, uint32_t reserved) {
    return SetGammaTable(table, channel, reserved);
}

int32_t WriteGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank, const uint8_t *data,
                               uint32_t length, uint32_t address) {
    uint8_t chosenBank = clampBank(byteArgument(bank));
    uint32_t bytes = wordArgument(length);
    uint32_t offset = wordArgument(address);
    if (byteArgument(kind) != 0) {
        // Only read from: the shared copy loop takes one pointer type.
        return copyShading(byteArgument(selector), chosenBank, const_cast<uint8_t *>(data), bytes, offset, true);
    }
    if (offset > ONBOARD_TABLE_BYTES) return 1;
    bytes = clampedLength(offset, bytes, ONBOARD_TABLE_BYTES);
    if (data == nullptr && bytes != 0) return refuse();
    if (int error = holdDevice()) return entryResult(error);
    int error = writeMemory(chosenBank, data, static_cast<uint16_t>(bytes), static_cast<uint16_t>(offset));
    releaseDevice();
    return entryResult(error);
}

int32_t _WriteGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank, const uint8_t *data,
                                uint32_t length, uint32_t address) {
    return WriteGammaShadingTable(selector, kind, bank, data, length, address);
}

int32_t ReadGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank, uint8_t *data, uint32_t length,
                              uint32_t address) {
    uint8_t chosenBank = clampBank(byteArgument(bank));
    uint32_t bytes = wordArgument(length);
    uint32_t offset = wordArgument(address);
    if (byteArgument(kind) != 0) return copyShading(byteArgument(selector), chosenBank, data, bytes, offset, false);
    // The address is not limited: the chip takes its low 13 bits and wraps
    // at the end of the bank. The length is, so at most 1024 bytes land at
    // the start of the caller's buffer.
    if (bytes > ONBOARD_TABLE_BYTES) bytes = ONBOARD_TABLE_BYTES;
    if (data == nullptr && bytes != 0) return refuse();
    if (int error = holdDevice()) return entryResult(error);
    int error = readMemory(chosenBank, data, static_cast<uint16_t>(bytes), static_cast<uint16_t>(offset));
    releaseDevice();
    return entryResult(error);
}

int32_t _ReadGammaShadingTable(uint32_t selector, uint32_t kind, uint32_t bank, uint8_t *data, uint32_t length,
                               uint32_t address) {
    return ReadGammaShadingTable(selector, kind, bank, data, length, address);
}

int32_t ReadLampOnOffData(uint32_t selector, uint8_t *buffer) {
    CalibrationRecord *record = selectedRecord(byteArgument(selector));
    if (record == nullptr) return 1;
    if (buffer == nullptr) return refuse();
    std::memcpy(buffer, record->registerValues, LAMP_DATA_BYTES);
    return 1;
}

int32_t _ReadLampOnOffData(uint32_t selector, uint8_t *buffer) {
    return ReadLampOnOffData(selector, buffer);
}

int32_t WriteLampOnOffData(uint32_t selector, const uint8_t *buffer) {
    CalibrationRecord *record = selectedRecord(byteArgument(selector));
    if (record == nullptr) return 1;
    if (buffer == nullptr) return refuse();
    // The registers are not written and calibratedCode stays: the values
    // reach the chip only with a record that holds a calibration.
    std::memcpy(record->registerValues, buffer, LAMP_DATA_BYTES);
    return 1;
}

int32_t _WriteLampOnOffData(uint32_t selector, const uint8_t *buffer) {
    return WriteLampOnOffData(selector, buffer);
}

int32_t LampOnEx(uint32_t lamps, uint32_t) {
    return switchLamps(lamps, LAMP_ON_PATTERN);
}

int32_t _LampOnEx(uint32_t lamps, uint32_t reserved) {
    return LampOnEx(lamps, reserved);
}

int32_t LampOffEx(uint32_t lamps, uint32_t) {
    return switchLamps(lamps, LAMP_OFF_PATTERN);
}

int32_t _LampOffEx(uint32_t lamps, uint32_t reserved) {
    return LampOffEx(lamps, reserved);
}
