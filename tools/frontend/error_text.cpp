// Names and sentences of the driver's error codes, one table.
#include "tools/frontend/error_text.h"

#include "do418z.h"

namespace frontend {
namespace {

// One row of the table: a driver code, its identifier as text and the sentence shown to people.
struct ErrorEntry {
    uint32_t code;
    const char *name;
    const char *sentence;
};

// A code missing from this table gets the fallback texts of errorName and errorSentence; if a code
// appeared twice, find would return the first row.
const ErrorEntry ERRORS[] = {
    {ERR_WHITE_ZERO, "ERR_WHITE_ZERO", "the white reference read as black, so the image cannot be corrected"},
    {ERR_BUSY, "ERR_BUSY", "the scanner is in use by another call or program"},
    {ERR_BAD_PARAMETERS, "ERR_BAD_PARAMETERS", "the scanner refused the scan parameters"},
    {ERR_NO_MEMORY, "ERR_NO_MEMORY", "the driver ran out of memory"},
    {ERR_DEVICE_IO, "ERR_DEVICE_IO", "the scanner did not answer a request"},
    {ERR_DATA_TIMEOUT, "ERR_DATA_TIMEOUT", "no image data came from the scanner"},
    {ERR_REGISTER_VERIFY, "ERR_REGISTER_VERIFY", "a scanner register did not keep the value written"},
    {ERR_MEMORY_VERIFY, "ERR_MEMORY_VERIFY", "the scanner's memory did not keep the data written"},
    {ERR_HOME_TIMEOUT, "ERR_HOME_TIMEOUT", "the carriage did not return home"},
    {ERR_STRIP_NOT_FOUND, "ERR_STRIP_NOT_FOUND", "the white calibration strip was not found"},
    {ERR_LAMP_ADJUST, "ERR_LAMP_ADJUST", "the lamps could not be adjusted"},
};

// A linear search over the table, returning null when the code is absent; both public functions
// turn null into their fallback texts.
const ErrorEntry *find(uint32_t code) {
    for (const ErrorEntry &entry : ERRORS)
        if (entry.code == code) return &entry;
    return nullptr;
}

}  // namespace

const char *errorName(uint32_t code) {
    const ErrorEntry *entry = find(code);
    return entry ? entry->name : "unknown error";
}

const char *errorSentence(uint32_t code) {
    const ErrorEntry *entry = find(code);
    if (entry) return entry->sentence;
    // Code 0 gets its own sentence because driverTakeError reports 0 when the failing call left no
    // code.
    return code == 0 ? "the driver reported a failure without a reason" : "the driver reported a code it does not define";
}

// Example: errorText(0) gives "unknown error (0): the driver reported a failure without a reason".
std::string errorText(uint32_t code) {
    return std::string(errorName(code)) + " (" + std::to_string(code) + "): " + errorSentence(code);
}

}  // namespace frontend
