// The status calls that report (once) the last error of this process, and the
// entries kept only for front ends that call them: they do nothing and
// succeed. Underscore twins forward to the plain names.
#include "api/shared_state.h"
#include "do418z.h"

namespace {

// Returns 1, the success value of the entry-point convention, without touching the device or
// lastError, so a pending error stays for the next status call.
int32_t doNothing() {
    return 1;
}

// Shared by both status calls: the three leading bytes are always 0.
bool reportStatus(uint8_t *a, uint8_t *b, uint8_t *c, const void *error) {
    // All four pointers are checked before any write, so a refused call writes nothing and only
    // sets lastError; its caller then returns 0.
    if (a == nullptr || b == nullptr || c == nullptr || error == nullptr) {
        process().lastError = ERR_BAD_PARAMETERS;
        return false;
    }
    *a = 0;
    *b = 0;
    *c = 0;
    return true;
}

}  // namespace

int32_t GetScannerStatus(uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *error) {
    // Only the low byte of the code fits: a lastError of 0x1234 is reported as 0x34.
    if (!reportStatus(a, b, c, error)) return 0;
    *error = static_cast<uint8_t>(process().lastError & 0xFF);
    // Clearing after the read reports each error once: a second call right after gives 0.
    process().lastError = 0;
    return 1;
}

int32_t _GetScannerStatus(uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *error) {
    return GetScannerStatus(a, b, c, error);
}

int32_t GetScannerStatusEx(uint8_t *a, uint8_t *b, uint8_t *c, uint32_t *error) {
    // Unlike GetScannerStatus, the whole 32-bit code is copied, so codes above 255 survive intact.
    if (!reportStatus(a, b, c, error)) return 0;
    *error = process().lastError;
    process().lastError = 0;
    return 1;
}

int32_t _GetScannerStatusEx(uint8_t *a, uint8_t *b, uint8_t *c, uint32_t *error) {
    return GetScannerStatusEx(a, b, c, error);
}

// These entries ignore any argument, do nothing and report success.
int32_t DoPaperFeed(void) { return doNothing(); }
int32_t _DoPaperFeed(void) { return doNothing(); }
int32_t ChooseScanner(void) { return doNothing(); }
int32_t _ChooseScanner(uint32_t) { return doNothing(); }
int32_t InitializeDriver(void) { return doNothing(); }
int32_t _InitializeDriver(void) { return doNothing(); }
int32_t TerminateDriver(void) { return doNothing(); }
int32_t _TerminateDriver(void) { return doNothing(); }
int32_t GetEOPStatus(void) { return doNothing(); }
int32_t _GetEOPStatus(void) { return doNothing(); }
int32_t SlowDownScanSpeed(void) { return doNothing(); }
int32_t _SlowDownScanSpeed(void) { return doNothing(); }
int32_t SpeedUpScanSpeed(void) { return doNothing(); }
int32_t _SpeedUpScanSpeed(void) { return doNothing(); }
int32_t SetSpeedMode(uint32_t) { return doNothing(); }
int32_t _SetSpeedMode(uint32_t) { return doNothing(); }
int32_t SetPrintPortMode(uint32_t) { return doNothing(); }
int32_t _SetPrintPortMode(uint32_t) { return doNothing(); }
int32_t LampOn(void) { return doNothing(); }
int32_t _LampOn(void) { return doNothing(); }
int32_t LampOff(void) { return doNothing(); }
int32_t _LampOff(void) { return doNothing(); }
int32_t FlatbedTransLightSwitch(uint32_t) { return doNothing(); }
int32_t _FlatbedTransLightSwitch(uint32_t) { return doNothing(); }
// Does not clear buttonPressed: a seen press stays pending until ReadPushButton reports it or
// InitialButton succeeds.
int32_t ResetPushButton(void) { return doNothing(); }
int32_t _ResetPushButton(void) { return doNothing(); }
