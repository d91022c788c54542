// The scripted device's request handlers: register storage behind the
// bridge's selected register, the bridge ports, memory streams through
// register 6 and FIFO streams through register 0, with the test's hooks
// applied. Every handler holds the device lock for its whole run.
#include "sim/scripted_device.h"

#include <algorithm>

namespace sim {
namespace {

// Backs the bridge's request codes with plain storage and on-board memory for tests. The selected
// register set by 0x83 picks what 0x84, 0x85 and the bulk requests touch. Register 6 streams move
// bytes in and out of the memory chosen by register 3, starting at the window of registers 4 and
// 5. Register 0 streams produce FIFO bytes. The handlers are handed to the server through
// scriptedDeviceOps, and the ScriptedDevice must outlive the server that calls them.
constexpr uint8_t REG_FIFO_DATA = 0;
constexpr uint8_t REG_FIFO_LEVEL = 1;
constexpr uint8_t REG_MEMORY_SELECT = 3;
constexpr uint8_t REG_ADDRESS_HIGH = 4;
constexpr uint8_t REG_ADDRESS_LOW = 5;
constexpr uint8_t REG_MEMORY_DATA = 6;
constexpr uint32_t MEMORY_COUNT = 6;
constexpr uint32_t TABLE_MEMORY_BYTES = 8192;     // even selects: lookup tables
constexpr uint32_t SHADING_MEMORY_BYTES = 16384;  // odd selects: shading

ScriptedDevice &deviceOf(void *context) { return *static_cast<ScriptedDevice *>(context); }

bool sendRequest(void *context, uint32_t, uint8_t code, uint8_t value) {
    ScriptedDevice &device = deviceOf(context);
    std::lock_guard<std::mutex> guard(device.lock);
    switch (code) {
    // One selection is shared by every connection, so interleaved clients see each other's choice.
    case 0x83: device.selected = value; return true;
    case 0x85: {
        uint8_t reg = device.selected;
        device.registers[reg] = value;
        // Any write of register 3, 4 or 5 ends the continuation, even when it rewrites the same
        // value, so the next stream restarts at the window.
        if (reg >= REG_MEMORY_SELECT && reg <= REG_ADDRESS_LOW) device.streamContinues = false;
        if (device.writeHook) device.writeHook(reg, value);
        return true;
    }
    case 0x88: device.portWrites[0].push_back(value); return true;
    case 0x89: device.portWrites[1].push_back(value); return true;
    case 0x8B: device.portWrites[2].push_back(value); return true;
    // Any other code, including 0x82, 0x86, 0x87 and 0x8A, is answered with status 0.
    default: return false;
    }
}

bool receiveRequest(void *context, uint32_t, uint8_t code, uint8_t *value) {
    ScriptedDevice &device = deviceOf(context);
    std::lock_guard<std::mutex> guard(device.lock);
    if (code == 0x8A) {
        *value = device.statusPort;
        return true;
    }
    if (code != 0x84) return false;
    uint8_t reg = device.selected;
    // The count is taken before it is incremented, so fifoLevel gets a 0-based index: the first
    // read of register 1 gets 0. The count still rises when readHook answers.
    uint64_t levelRead = device.fifoLevelReads;
    if (reg == REG_FIFO_LEVEL) ++device.fifoLevelReads;
    // readHook is consulted first, then fifoLevel, then the stored register.
    if (device.readHook && device.readHook(reg, value)) return true;
    if (reg == REG_FIFO_LEVEL && device.fifoLevel) *value = device.fifoLevel(levelRead);
    else *value = device.registers[reg];
    return true;
}

// Where a memory stream of the current window starts, and which memory.
uint32_t streamStart(ScriptedDevice &device, uint8_t *memory) {
    const uint8_t *window = device.registers + REG_MEMORY_SELECT;
    *memory = uint8_t(window[0] % MEMORY_COUNT);
    bool unchanged = window[0] == device.streamWindow[0] && window[1] == device.streamWindow[1] &&
                     window[2] == device.streamWindow[2];
    if (device.streamContinues && unchanged) return device.streamAddress;
    // Five bits of register 4 and all of register 5 give a start in 0..8191. For example, register
    // 4 = 0x21 and register 5 = 0x10 give 0x0110, which is 272.
    return uint32_t(window[1] & 0x1F) << 8 | window[2];
}

void streamEnd(ScriptedDevice &device, uint32_t address) {
    device.streamAddress = address;
    device.streamContinues = true;
    for (int i = 0; i < 3; ++i) device.streamWindow[i] = device.registers[REG_MEMORY_SELECT + i];
}

// Streams count bytes into the memory (from `source`) or out of it (into
// `destination`), from the stream's start on, wrapping at the memory's end.
// Returns the memory and the start address.
void memoryStream(ScriptedDevice &device, const uint8_t *source, uint8_t *destination, uint32_t count,
                  uint8_t *memory, uint32_t *start) {
    uint32_t address = streamStart(device, memory);
    std::vector<uint8_t> &bytes = device.memory[*memory];
    uint32_t size = uint32_t(bytes.size());
    // The start is wrapped into the memory's size; 0..8191 already fits both sizes.
    address %= size;
    *start = address;
    for (uint32_t done = 0; done < count;) {
        // A piece never runs past the memory's end. With size 8192, address 8000 and count 500,
        // the first piece is 192 bytes, the address wraps to 0, the second piece is 308 bytes, and
        // the stream ends at 308.
        uint32_t piece = std::min(count - done, size - address);
        if (source) std::copy(source + done, source + done + piece, bytes.data() + address);
        else std::copy(bytes.data() + address, bytes.data() + address + piece, destination + done);
        done += piece;
        address = (address + piece) % size;
    }
    // This records the end and the window, so the next chunk of the same stream picks up here.
    streamEnd(device, address);
}

bool bulkWriteRequest(void *context, uint32_t, const uint8_t *data, uint32_t count) {
    ScriptedDevice &device = deviceOf(context);
    std::lock_guard<std::mutex> guard(device.lock);
    // Only register 6 accepts bulk writes; register 0 and all others answer status 0.
    if (device.selected != REG_MEMORY_DATA) return false;
    uint8_t memory;
    uint32_t start;
    memoryStream(device, data, nullptr, count, &memory, &start);
    return true;
}

bool bulkReadRequest(void *context, uint32_t, uint8_t *data, uint32_t count) {
    ScriptedDevice &device = deviceOf(context);
    std::lock_guard<std::mutex> guard(device.lock);
    if (device.selected == REG_FIFO_DATA) {
        if (device.fifoData) {
            device.fifoData(device.fifoBytesRead, data, count);
        } else {
            uint64_t offset = device.fifoBytesRead;
            // Each default byte is the low byte of its offset in the whole FIFO stream, so the
            // pattern carries on across chunks.
            for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(offset + i);
        }
        device.fifoBytesRead += count;
        return true;
    }
    if (device.selected != REG_MEMORY_DATA) return false;
    uint8_t memory;
    uint32_t start;
    memoryStream(device, nullptr, data, count, &memory, &start);
    // The hook sees the start truncated to 16 bits and may rewrite the bytes before they go to the
    // client.
    if (device.memoryReadHook) device.memoryReadHook(memory, uint16_t(start), data, count);
    return true;
}

void connectionEvent(void *context, uint32_t, bool opened) {
    ScriptedDevice &device = deviceOf(context);
    std::lock_guard<std::mutex> guard(device.lock);
    ++(opened ? device.connectionsOpened : device.connectionsClosed);
}

}  // namespace

ScriptedDevice::ScriptedDevice() {
    for (uint32_t i = 0; i < MEMORY_COUNT; ++i)
        memory[i].assign(i % 2 == 0 ? TABLE_MEMORY_BYTES : SHADING_MEMORY_BYTES, 0);
}

DeviceOps scriptedDeviceOps(ScriptedDevice &device) {
    DeviceOps ops{};
    ops.context = &device;
    ops.send = sendRequest;
    ops.receive = receiveRequest;
    ops.bulkWrite = bulkWriteRequest;
    ops.bulkRead = bulkReadRequest;
    ops.connectionEvent = connectionEvent;
    return ops;
}

}  // namespace sim
