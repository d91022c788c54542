// On-board memory (lookup-table banks and shading memories) and FIFO access
// built on the register streams, plus the work-buffer helpers.
#pragma once
#include <cstdint>

constexpr uint8_t REG_FIFO_DATA = 0;
constexpr uint8_t REG_FIFO_LEVEL = 1;
constexpr uint8_t REG_MEMORY_BANK = 3;
constexpr uint8_t REG_MEMORY_ADDRESS_HIGH = 4;
constexpr uint8_t REG_MEMORY_ADDRESS_LOW = 5;
constexpr uint8_t REG_MEMORY_DATA = 6;
constexpr uint8_t MEMORY_READ_FLAG = 0x20;
constexpr uint32_t TABLE_IMAGE_BYTES = 1024;
constexpr uint32_t DEVICE_WAIT_LIMIT_MS = 25000;

// Each returns 0 or an error code.
int writeMemory(uint8_t bank, const void *data, uint16_t length, uint16_t address);
int readMemory(uint8_t bank, void *buffer, uint16_t length, uint16_t address);
int writeMemoryWide(uint8_t bank, const void *data, uint16_t length);
int verifyMemory(uint8_t bank, const uint8_t *expected);  // 1024 bytes at address 0
void expandTable(const uint8_t *table, uint8_t *image);   // 256 -> 1024 bytes
int uploadTable(const uint8_t *table, uint8_t bank);
int testMemory();
int drainFifo(void *buffer, uint32_t length);

// A work buffer of `bytes` bytes, or null (callers turn null into 152).
void *allocBuffer(uint32_t bytes);
// Releases a buffer from allocBuffer; null is ignored.
void freeBuffer(void *buffer);
