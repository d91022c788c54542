// The front-panel button: polling the bridge status for a press, preparing
// the scanner for polling, and reporting a seen press to the front end once.
#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "do418z.h"
#include "link/bridge.h"

namespace {

constexpr uint16_t BUTTON_SEEN = 10;
constexpr uint8_t PRESS_BITS = 0x81;

int32_t refuse() {
    process().lastError = ERR_BAD_PARAMETERS;
    return 0;
}

// InitialButton's work once it holds the device; busyCount is the caller's.
int prepareButton(ButtonSetup &setup) {
    if (int error = wakeScanner()) return error;
    setup.value0 = 0;
    if (int error = shortBringUp()) return error;
    setup.value0 = 3;
    setup.value4 = 1;
    setup.value6 = 4;
    return 0;
}

}  // namespace

int32_t CheckPushButton(uint16_t *result) {
    if (result == nullptr) return refuse();
    *result = 0;
    // Never waits: a device in use (or none at all) means no press this time.
    if (deviceAvailable() != 0 || enterIfIdle() != 0) return 1;
    int status = readPortStatus();
    if (status >= 0 && (status & PORT_STATUS_BUTTON) != 0) {
        *result = BUTTON_SEEN;
        process().buttonPressed = 1;
    }
    busyDecrement();
    return 1;
}

int32_t _CheckPushButton(uint16_t *result) {
    return CheckPushButton(result);
}

int32_t InitialButton(ButtonSetup *setup) {
    if (setup == nullptr) return refuse();
    if (int error = deviceAvailable()) return entryResult(error);
    if (int error = enterIfIdle()) return entryResult(error);
    int error = prepareButton(*setup);
    if (error == 0) process().buttonPressed = 0;
    busyDecrement();
    return entryResult(error);
}

int32_t _InitialButton(ButtonSetup *setup) {
    return InitialButton(setup);
}

int32_t ReadPushButton(uint8_t *bytes) {
    if (bytes == nullptr) return refuse();
    if (process().buttonPressed != 0) {
        bytes[0] |= PRESS_BITS;
        bytes[1] = 1;
        process().buttonPressed = 0;
    }
    return 1;
}

int32_t _ReadPushButton(uint8_t *bytes) {
    return ReadPushButton(bytes);
}
