// The bridge request channel over the per-process device connection: the two
// control requests, bulk transfers in announced chunks, the bridge ports,
// chip register access, register streams, the wake-up handshake and the
// spinning delay. Nothing here retries: a failed request is reported once and
// the caller decides.
#include "link/bridge.h"

#include "do418z.h"
#include "platform/device.h"
#include "platform/tick_clock.h"

namespace {

constexpr uint8_t BULK_MODE = 0x80;
constexpr uint8_t BULK_TO_DEVICE = 1;
constexpr uint8_t BULK_FROM_DEVICE = 0;
constexpr uint8_t PORT_CONTROL_PROBE = 0x71;
constexpr uint8_t PORT_CONTROL_IDLE = 0x70;
constexpr uint8_t PORT_AUX_LOW = 0x00;
constexpr uint8_t PORT_AUX_HIGH = 0x40;
constexpr uint32_t PORT_PROBE_SETTLE_MS = 10;
constexpr uint32_t PORT_AUX_PULSE_MS = 50;
constexpr uint32_t WAKE_KEY_GAP_MS = 2;
constexpr uint8_t WAKE_KEY[4] = {0x99, 0x66, 0xCC, 0x33};

// This process's device connection, opened at attach and closed at detach.
DeviceConnection processDevice;
int openedInstance = -1;

// Moves one announced chunk: the setup request with the chunk's count, then
// the plain transfer itself.
bool bulkChunk(uint8_t *position, uint32_t count, BulkSetup &setup, bool toDevice) {
    setup.count = count;
    if (!sendRequest(REQ_BULK_SETUP, sizeof(BulkSetup), &setup)) return false;
    if (toDevice) return deviceWriteChunk(processDevice, position, count);
    return deviceReadChunk(processDevice, position, count);
}

// Chunks of at most BULK_CHUNK_BYTES; the last (possibly empty) chunk is
// always announced and moved, so a zero length still costs one setup.
bool bulkTransfer(uint8_t *position, uint32_t length, BulkSetup &setup, bool toDevice) {
    // Refused before the first setup: an announced chunk that never follows
    // would leave the device waiting for it.
    if (length > 0 && position == nullptr) return false;
    uint32_t remaining = length;
    while (remaining > BULK_CHUNK_BYTES) {
        if (!bulkChunk(position, BULK_CHUNK_BYTES, setup, toDevice)) return false;
        remaining -= BULK_CHUNK_BYTES;
        position += BULK_CHUNK_BYTES;
    }
    return bulkChunk(position, remaining, setup, toDevice);
}

int oneByteRequest(uint8_t code, uint8_t value) {
    return sendRequest(code, 1, &value) ? 0 : ERR_DEVICE_IO;
}

}  // namespace

bool openDevice() {
    for (int instance = 0; instance < DEVICE_INSTANCE_COUNT; ++instance) {
        if (deviceOpenInstance(processDevice, instance)) {
            openedInstance = instance;
            return true;
        }
    }
    return false;
}

int openedDeviceInstance() {
    return openedInstance;
}

bool closeDevice() {
    bool wasOpen = deviceIsConnected(processDevice);
    deviceClose(processDevice);
    return wasOpen;
}

bool deviceIsOpen() {
    return deviceIsConnected(processDevice);
}

DeviceConnection &deviceConnection() {
    return processDevice;
}

bool sendRequest(uint8_t code, uint8_t length, const void *data) {
    return deviceSend(processDevice, code, length, data);
}

bool receiveRequest(uint8_t code, uint8_t length, void *buffer) {
    return deviceReceive(processDevice, code, length, buffer);
}

bool bulkWrite(const void *data, uint32_t length, BulkSetup &setup) {
    // The write path only reads from the buffer; the shared chunk loop takes
    // a plain byte pointer for both directions.
    return bulkTransfer(static_cast<uint8_t *>(const_cast<void *>(data)), length, setup, true);
}

bool bulkRead(void *buffer, uint32_t length, BulkSetup &setup) {
    return bulkTransfer(static_cast<uint8_t *>(buffer), length, setup, false);
}

bool writePortData(uint8_t value) {
    return sendRequest(REQ_PORT_DATA, 1, &value);
}

bool writePortControl(uint8_t value) {
    return sendRequest(REQ_PORT_CONTROL, 1, &value);
}

int readPortStatus() {
    uint8_t status = 0;
    if (!receiveRequest(REQ_PORT_STATUS, 1, &status)) return -1;
    return status;
}

bool writePortAux(uint8_t value) {
    return sendRequest(REQ_PORT_AUX, 1, &value);
}

int selectRegister(uint8_t reg) {
    return oneByteRequest(REQ_SELECT_REGISTER, reg);
}

int writeRegisterData(uint8_t value) {
    return oneByteRequest(REQ_WRITE_REGISTER, value);
}

int readRegisterData(uint8_t *out) {
    uint8_t value = 0;
    if (!receiveRequest(REQ_READ_REGISTER, 1, &value)) return ERR_DEVICE_IO;
    *out = value;
    return 0;
}

int writeRegister(uint8_t reg, uint8_t value) {
    if (int error = selectRegister(reg)) return error;
    return writeRegisterData(value);
}

int readRegister(uint8_t reg, uint8_t *out) {
    if (int error = selectRegister(reg)) return error;
    return readRegisterData(out);
}

int writeRegisterStream(uint32_t length, const void *data, uint8_t reg) {
    if (int error = selectRegister(reg)) return error;
    BulkSetup setup{BULK_TO_DEVICE, 0, BULK_MODE, 0, 0};
    return bulkWrite(data, length, setup) ? 0 : ERR_DEVICE_IO;
}

int readRegisterStream(uint32_t length, void *buffer, uint8_t reg) {
    if (int error = selectRegister(reg)) return error;
    BulkSetup setup{BULK_FROM_DEVICE, 0, BULK_MODE, 0, 0};
    return bulkRead(buffer, length, setup) ? 0 : ERR_DEVICE_IO;
}

int ensurePortReady() {
    if (!writePortControl(PORT_CONTROL_PROBE)) return ERR_DEVICE_IO;
    delayMs(PORT_PROBE_SETTLE_MS);
    int status = readPortStatus();
    // A failed probe leaves the control port at the probe value: the request
    // that would restore it goes to the same device that just failed.
    if (status < 0) return ERR_DEVICE_IO;
    if (!writePortControl(PORT_CONTROL_IDLE)) return ERR_DEVICE_IO;
    if (status & PORT_STATUS_READY) return 0;
    if (!writePortAux(PORT_AUX_LOW)) return ERR_DEVICE_IO;
    delayMs(PORT_AUX_PULSE_MS);
    if (!writePortAux(PORT_AUX_HIGH)) return ERR_DEVICE_IO;
    delayMs(PORT_AUX_PULSE_MS);
    return 0;
}

int wakeScanner() {
    if (int error = ensurePortReady()) return error;
    for (uint8_t keyByte : WAKE_KEY) {
        if (!writePortData(keyByte)) return ERR_DEVICE_IO;
        delayMs(WAKE_KEY_GAP_MS);
    }
    return 0;
}

void delayMs(uint32_t milliseconds) {
    uint32_t start = tickCount();
    if (milliseconds == 0) return;
    // Unsigned difference: correct across the 32-bit wrap of the counter.
    // The scanner only needs the time to pass: sleeping through it keeps a
    // page's host CPU time to the data it moves (the pauses of one scan add
    // up to seconds). A virtual clock advances only when read, so it is
    // spun on.
    for (uint32_t elapsed = tickCount() - start; elapsed < milliseconds; elapsed = tickCount() - start) {
        if (!tickSourceReplaced()) sleepMs(milliseconds - elapsed);
    }
}
