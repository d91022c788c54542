// A scripted device for unit tests of the library's lowest layers: plain
// register storage behind the bridge, on-board memory with the address
// window of registers 3..5, and hooks a test sets to script the fill level,
// the FIFO bytes, read-backs and failures. It models no scanner: that is
// the virtual scanner's job.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/protocol_server.h"

namespace sim {

struct ScriptedDevice {
    std::mutex lock;                // held by the handlers; tests take it to change fields while serving
    uint8_t selected = 0;           // the bridge's selected register (one for all connections)
    uint8_t registers[256] = {};
    uint8_t statusPort = 0x40;      // request 0x8A
    std::vector<uint8_t> portWrites[3];  // values written to 0x88 data, 0x89 control, 0x8B aux
    // on-board memory selected by register 3 (0..5); window registers 4, 5;
    // streams through register 6 auto-increment and wrap (8192 bytes for the
    // even selects, 16384 for the odd ones)
    std::vector<uint8_t> memory[6];
    uint64_t fifoLevelReads = 0;    // reads of register 1 so far
    uint64_t fifoBytesRead = 0;     // bytes streamed out of register 0 so far
    uint32_t connectionsOpened = 0;  // connections the server accepted so far
    uint32_t connectionsClosed = 0;  // ... and closed (client gone, dropped, server stopped)
    // The memory stream's address counter: a stream starts at the window of
    // registers 3..5, unless the previous stream ended with the window
    // unchanged since (no write of register 3, 4 or 5 through 0x85, same
    // values), in which case it goes on where that one stopped; so chunks of
    // one stream continue each other.
    uint32_t streamAddress = 0;
    bool streamContinues = false;
    uint8_t streamWindow[3] = {};

    // Register 1 reads: when set, its result; else registers[1].
    std::function<uint8_t(uint64_t readIndex)> fifoLevel;
    // Bytes of a stream read through register 0: when set, it fills them;
    // else byte i of the whole FIFO stream is (i & 0xFF).
    std::function<void(uint64_t offset, uint8_t *data, uint32_t count)> fifoData;
    // Any register read: when set and it returns true, *value is the answer.
    std::function<bool(uint8_t reg, uint8_t *value)> readHook;
    // Memory stream reads: when set, called on the bytes before they are sent.
    std::function<void(uint8_t memory, uint16_t address, uint8_t *data, uint32_t count)> memoryReadHook;
    // Register writes: when set, called after the value is stored.
    std::function<void(uint8_t reg, uint8_t value)> writeHook;
    // The hooks run on the server thread with `lock` held: they may use the
    // device's fields directly and must not take the lock.

    ScriptedDevice();
};

// The handlers that put a ScriptedDevice behind a ProtocolServer.
DeviceOps scriptedDeviceOps(ScriptedDevice &device);

}  // namespace sim
