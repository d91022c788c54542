// Power-on and wake-up programming of the chip, its initialised marker, the
// lamp-off pattern, the reset of the shared scan state and the FIFO speed
// probe. InitializeScanner (exported) is built from these.
#pragma once
#include <cstdint>

constexpr uint8_t REG_INIT_MARKER = 105;
constexpr uint8_t INIT_MARKER_BIT = 0x08;
constexpr uint8_t REG_BRINGUP_112 = 112;
constexpr uint32_t MIN_FIFO_SPEED = 600;

// Each returns 0 or an error code.
int clearRegister66Bit0();
int loadRegisterImage();
int loadRegisterImageShort();
int fullBringUp();
int shortBringUp();
int isChipCold(uint32_t *cold);  // *cold written only on success
int markChipInitialised();
// Wakes the chip and brings it up briefly; a chip that lost power is brought
// up fully and marked, a warm one only sends its carriage home.
int bringUpWarmOrCold();
int switchLampsOff();
// The chip as after a scan, once it has stopped: register 88 bit 5 set,
// register 87 idle, lamps off, then (100 ms later) the carriage sent home
// without waiting for it.
int parkAfterScan();
void resetSharedScanState();
int probeFifoSpeed();
// fifoSpeed from the bytes-per-ms arithmetic of the probe: 196608 bytes read
// in elapsedMs (0 counts as 1 ms).
uint32_t fifoSpeedFromElapsed(uint32_t elapsedMs);
