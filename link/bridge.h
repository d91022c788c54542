// The bridge request channel: the per-process device connection, the two
// control requests, chunked bulk transfers, the bridge ports, the wake-up
// handshake, chip register access and register streams. Every operation on
// the scanner goes through here.
#pragma once
#include <cstdint>

#include "platform/device.h"

// Bridge request codes.
enum BridgeRequestCode : uint8_t {
    REQ_BULK_SETUP = 0x82,
    REQ_SELECT_REGISTER = 0x83,
    REQ_READ_REGISTER = 0x84,
    REQ_WRITE_REGISTER = 0x85,
    REQ_PORT_DATA = 0x88,
    REQ_PORT_CONTROL = 0x89,
    REQ_PORT_STATUS = 0x8A,
    REQ_PORT_AUX = 0x8B,
};

constexpr uint32_t BULK_CHUNK_BYTES = 61440;
constexpr uint8_t PORT_STATUS_READY = 0x40;
constexpr uint8_t PORT_STATUS_BUTTON = 0x04;

#pragma pack(push, 1)
// Announces the next bulk chunk (data of request 0x82).
struct BulkSetup {
    uint8_t direction;  // 1 host to scanner, 0 scanner to host
    uint8_t reserved1;
    uint8_t mode;       // 0x80
    uint8_t reserved3;
    uint32_t count;     // bytes in the chunk, at most 61440
};
#pragma pack(pop)
static_assert(sizeof(BulkSetup) == 8, "BulkSetup is 8 bytes");

// Opens the first device instance 0..126 of the device directory that
// answers and keeps it as this process's device. False when none does.
bool openDevice();
// The instance openDevice opened last (-1 before it opened one).
int openedDeviceInstance();
// Closes this process's device; the result is not used by callers.
bool closeDevice();
// True while this process holds a device connection.
bool deviceIsOpen();
// The connection itself (tests shorten its reply timeout).
DeviceConnection &deviceConnection();

// Raw layer: true when the device accepted the request.
bool sendRequest(uint8_t code, uint8_t length, const void *data);
bool receiveRequest(uint8_t code, uint8_t length, void *buffer);
bool bulkWrite(const void *data, uint32_t length, BulkSetup &setup);
bool bulkRead(void *buffer, uint32_t length, BulkSetup &setup);
bool writePortData(uint8_t value);
bool writePortControl(uint8_t value);
int readPortStatus();  // 0..255, or -1 when the request failed
bool writePortAux(uint8_t value);

// Register layer: 0, or 155 (ERR_DEVICE_IO) on any failed request.
int selectRegister(uint8_t reg);
int writeRegisterData(uint8_t value);
int readRegisterData(uint8_t *out);  // out written only on success
int writeRegister(uint8_t reg, uint8_t value);
int readRegister(uint8_t reg, uint8_t *out);  // out written only on success
int writeRegisterStream(uint32_t length, const void *data, uint8_t reg);
int readRegisterStream(uint32_t length, void *buffer, uint8_t reg);

// Handshake: 0 or 155.
int ensurePortReady();
int wakeScanner();

// Returns once the tick counter has advanced by `milliseconds`. On the real
// clock it sleeps; on a test's virtual clock it spins on the counter.
void delayMs(uint32_t milliseconds);
