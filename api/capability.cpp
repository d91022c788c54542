// What the scanner is and can do, as the two capability records a front end
// reads, the shared copy of the extended record that scan setup checks
// requests against, and the fixed answers about the (absent) document feeder.
// None of these touches the device.
#include <bit>
#include <cstring>

#include "api/shared_state.h"
#include "do418z.h"

static_assert(std::endian::native == std::endian::little,
              "the records are laid out in the host's byte order, which front ends read as little-endian");

namespace {

constexpr char MODEL_TEXT[8] = {'D', 'O', '4', '1', '8', 'Z', ' ', ' '};
constexpr char VERSION_TEXT[4] = {'1', '.', '1', '2'};
constexpr uint16_t REPORTED_RESOLUTION = 600;
constexpr uint16_t MAX_X_RESOLUTION = 600;
constexpr uint16_t MAX_Y_RESOLUTION = 1200;
constexpr uint16_t FLATBED_WIDTH = 2552;   // 1/300 inch, sources 0 and 2
constexpr uint16_t FLATBED_LENGTH = 3508;
constexpr uint16_t LONG_WIDTH = 2552;      // source 1
constexpr uint16_t LONG_LENGTH = 4200;
constexpr uint32_t VALUE_68 = 0x80810000u;
constexpr uint8_t BYTES_104[9] = {0xC0, 0x90, 1, 1, 8, 1, 1, 8, 8};

// A refused pointer: the call changes nothing else.
int32_t refuse() {
    process().lastError = ERR_BAD_PARAMETERS;
    return 0;
}

void fillRecord(CapabilityRecord &record) {
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.model, MODEL_TEXT, sizeof MODEL_TEXT);
    std::memcpy(record.version, VERSION_TEXT, sizeof VERSION_TEXT);
    record.resolution12 = REPORTED_RESOLUTION;
    record.resolution14 = 600;
    record.resolution16 = 1200;
    record.capability18 = 0x89;
    record.capability19 = 1;
    record.capability20 = 0xA0;
    record.capability21 = 0x80;
    record.maxWidth = FLATBED_WIDTH;
    record.maxLength = FLATBED_LENGTH;
    record.maxWidthSource1 = LONG_WIDTH;
    record.maxLengthSource1 = LONG_LENGTH;
    record.capability31 = 2;
}

// Texts of the extended record are terminated inside their fields.
template <size_t N>
void putText(char (&field)[N], const char *text, size_t length) {
    static_assert(N > 0);
    std::memcpy(field, text, length < N ? length : N - 1);
}

}  // namespace

int32_t GetScannerAbility(CapabilityRecord *record) {
    if (record == nullptr) return refuse();
    fillRecord(*record);
    return 1;
}

int32_t _GetScannerAbility(CapabilityRecord *record) {
    return GetScannerAbility(record);
}

int32_t GetScannerAbilityEx(CapabilityRecordEx *record) {
    if (record == nullptr) return refuse();
    CapabilityRecord basic;
    fillRecord(basic);
    // Built aside and copied out: scan setup passes the shared copy itself as
    // the destination.
    CapabilityRecordEx ex;
    std::memset(&ex, 0, sizeof ex);
    putText(ex.vendor, "RUVUR", 5);
    putText(ex.product, "DE-41729V", 9);
    putText(ex.version, basic.version, sizeof basic.version);
    putText(ex.interfaceName, "USB", 3);
    putText(ex.text52, "UNKNOW", 6);
    ex.byte60 = 1;
    ex.value68 = VALUE_68;
    ex.initialisedStamp = shared().scan.initialisedStamp;
    ex.maxWidth = basic.maxWidth;
    ex.maxLength = basic.maxLength;
    ex.maxWidthSource1 = basic.maxWidthSource1;
    ex.maxLengthSource1 = basic.maxLengthSource1;
    ex.resolution88 = basic.resolution12;
    ex.maxXResolution = MAX_X_RESOLUTION;
    ex.maxYResolution = MAX_Y_RESOLUTION;
    ex.maxXResolutionColour = MAX_X_RESOLUTION;
    ex.maxYResolutionColour = MAX_Y_RESOLUTION;
    ex.capability98 = basic.capability20;
    ex.capability100 = basic.capability21;
    std::memcpy(ex.bytes104, BYTES_104, sizeof BYTES_104);
    static_assert(sizeof ex == CAPABILITY_EX_BYTES);
    std::memcpy(record, &ex, sizeof ex);
    std::memcpy(shared().abilityRecordCopy, &ex, sizeof ex);
    shared().scan.abilityRecordValid = 1;
    return 1;
}

int32_t _GetScannerAbilityEx(CapabilityRecordEx *record) {
    return GetScannerAbilityEx(record);
}

int32_t GetADFStatus(uint8_t *status) {
    if (status == nullptr) return refuse();
    *status = 0;  // no document feeder
    return 1;
}

int32_t _GetADFStatus(uint8_t *status) {
    return GetADFStatus(status);
}

int32_t GetEOPStatusEx(uint8_t *status) {
    if (status == nullptr) return refuse();
    *status = 1;
    return 1;
}

int32_t _GetEOPStatusEx(uint8_t *status) {
    return GetEOPStatusEx(status);
}
