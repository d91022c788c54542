// On-board memory through the window registers 3..5 and the data port 6,
// lookup-table expansion, upload and verification, the bring-up memory test,
// draining the FIFO by its fill level, and the work-buffer helpers.
#include "link/onboard_memory.h"

#include <cstring>

#include "do418z.h"
#include "link/bridge.h"
#include "platform/host_memory.h"
#include "platform/tick_clock.h"

namespace {

constexpr uint8_t HIGHEST_TABLE_BANK = 2;
constexpr uint8_t FALLBACK_TABLE_BANK = 1;
constexpr uint8_t SHADING_MEMORY_SELECT = 1;   // bit 0 of register 3
constexpr uint8_t ADDRESS_HIGH_MASK = 0x1F;
constexpr int TABLE_ENTRIES = 256;
constexpr uint32_t FIFO_UNIT_BYTES = 1024;
constexpr uint8_t TABLE_BANK_COUNT = 3;

uint8_t tableBank(uint8_t bank) {
    return bank > HIGHEST_TABLE_BANK ? FALLBACK_TABLE_BANK : bank;
}

// Registers 3, 4, 5 in this order; the first failure stops the rest.
int setMemoryWindow(uint8_t select, uint8_t addressHigh, uint8_t addressLow) {
    if (int error = writeRegister(REG_MEMORY_BANK, select)) return error;
    if (int error = writeRegister(REG_MEMORY_ADDRESS_HIGH, addressHigh)) return error;
    return writeRegister(REG_MEMORY_ADDRESS_LOW, addressLow);
}

uint8_t addressHigh(uint16_t address) {
    return static_cast<uint8_t>((address >> 8) & ADDRESS_HIGH_MASK);
}

uint8_t addressLow(uint16_t address) {
    return static_cast<uint8_t>(address & 0xFF);
}

}  // namespace

int writeMemory(uint8_t bank, const void *data, uint16_t length, uint16_t address) {
    uint8_t select = static_cast<uint8_t>(tableBank(bank) * 2);
    if (int error = setMemoryWindow(select, addressHigh(address), addressLow(address))) return error;
    return writeRegisterStream(length, data, REG_MEMORY_DATA);
}

int readMemory(uint8_t bank, void *buffer, uint16_t length, uint16_t address) {
    uint8_t select = static_cast<uint8_t>(tableBank(bank) * 2);
    uint8_t high = static_cast<uint8_t>(addressHigh(address) | MEMORY_READ_FLAG);
    if (int error = setMemoryWindow(select, high, addressLow(address))) return error;
    return readRegisterStream(length, buffer, REG_MEMORY_DATA);
}

int writeMemoryWide(uint8_t bank, const void *data, uint16_t length) {
    // The channel is not clamped: callers pass 0..2 only.
    uint8_t select = static_cast<uint8_t>(bank * 2 + SHADING_MEMORY_SELECT);
    if (int error = setMemoryWindow(select, 0, 0)) return error;
    return writeRegisterStream(length, data, REG_MEMORY_DATA);
}

int verifyMemory(uint8_t bank, const uint8_t *expected) {
    auto *readBack = static_cast<uint8_t *>(allocBuffer(TABLE_IMAGE_BYTES));
    if (readBack == nullptr) return ERR_NO_MEMORY;
    int result = readMemory(bank, readBack, TABLE_IMAGE_BYTES, 0);
    if (result == 0 && std::memcmp(readBack, expected, TABLE_IMAGE_BYTES) != 0) result = ERR_MEMORY_VERIFY;
    freeBuffer(readBack);
    return result;
}

void expandTable(const uint8_t *table, uint8_t *image) {
    // Entry k lands at byte 4k; the three bytes after it step toward entry
    // k + 1, truncated toward entry k.
    for (int k = 0; k < TABLE_ENTRIES - 1; ++k) {
        int first = table[k];
        int difference = table[k + 1] - first;
        for (int j = 0; j < 4; ++j) image[4 * k + j] = static_cast<uint8_t>(first + j * difference / 4);
    }
    for (int j = 0; j < 4; ++j) image[4 * (TABLE_ENTRIES - 1) + j] = table[TABLE_ENTRIES - 1];
}

int uploadTable(const uint8_t *table, uint8_t bank) {
    auto *image = static_cast<uint8_t *>(allocBuffer(TABLE_IMAGE_BYTES));
    if (image == nullptr) return ERR_NO_MEMORY;
    bank = tableBank(bank);
    expandTable(table, image);
    int result = writeMemory(bank, image, TABLE_IMAGE_BYTES, 0);
    if (result == 0) result = verifyMemory(bank, image);
    freeBuffer(image);
    return result;
}

int testMemory() {
    uint8_t identity[TABLE_ENTRIES];
    for (int i = 0; i < TABLE_ENTRIES; ++i) identity[i] = static_cast<uint8_t>(i);
    auto *image = static_cast<uint8_t *>(allocBuffer(TABLE_IMAGE_BYTES));
    if (image == nullptr) return ERR_NO_MEMORY;
    expandTable(identity, image);
    int result = 0;
    // Every bank is written before any is read back, so a bank whose writes
    // land in another bank shows up in the read-back.
    for (uint8_t bank = 0; bank < TABLE_BANK_COUNT && result == 0; ++bank)
        result = writeMemory(bank, image, TABLE_IMAGE_BYTES, 0);
    for (uint8_t bank = 0; bank < TABLE_BANK_COUNT && result == 0; ++bank)
        result = verifyMemory(bank, image);
    freeBuffer(image);
    return result;
}

int drainFifo(void *buffer, uint32_t length) {
    uint32_t remaining = length;
    uint32_t lastData = tickCount();
    if (length == 0) return 0;
    auto *position = static_cast<uint8_t *>(buffer);
    while (remaining > 0) {
        uint8_t level = 0;
        if (int error = readRegister(REG_FIFO_LEVEL, &level)) return error;
        if (level < 2) {
            // One unit always stays in the FIFO, so 0 and 1 both mean "nothing
            // to read yet"; the limit runs from the last data, not the start.
            if (tickCount() - lastData > DEVICE_WAIT_LIMIT_MS) return ERR_DATA_TIMEOUT;
            continue;
        }
        uint32_t chunk = (static_cast<uint32_t>(level) - 1) * FIFO_UNIT_BYTES;
        if (chunk > remaining) chunk = remaining;
        if (int error = readRegisterStream(chunk, position, REG_FIFO_DATA)) return error;
        position += chunk;
        remaining -= chunk;
        lastData = tickCount();
    }
    return 0;
}

void *allocBuffer(uint32_t bytes) {
    return hostAlloc(bytes);
}

void freeBuffer(void *buffer) {
    hostFree(buffer);
}
