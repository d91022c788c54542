// The system clock on Windows: GetTickCount, which is 32 bits wide already;
// Sleep for the pauses.
#include "platform/tick_clock.h"

#include <windows.h>

uint32_t systemTickCount() {
    return GetTickCount();
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}
