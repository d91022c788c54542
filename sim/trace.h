// The request trace of a device server: every request in order with its
// status, and the chip-level events the device derives from them. Tests
// assert on it; the daemon can write it to a file.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum class TraceKind : uint8_t {
    Request,        // a protocol request: connection, op, code, length, bytes, status
    RegisterWrite,  // chip register reg written with value
    RegisterRead,   // chip register reg read as value
    Command,        // command register written: value is the command
    MemoryWrite,    // memory block written: memory (bank*2 or channel*2+1), address, count
    MemoryRead,     // memory block read: memory, address, count
    FifoRead,       // count FIFO bytes read (the bytes too with Trace::fifoBytes)
    PortWrite,      // bridge port (code 0x88, 0x89, 0x8B) written with value
    PortRead,       // bridge status port read as value
    Note,           // free text (unmodelled feature, fault fired, ...)
};

struct TraceEvent {
    TraceKind kind;
    uint32_t connection = 0;
    uint32_t op = 0;        // Request: 1..4 (or the unknown op)
    uint32_t code = 0;      // Request: bridge request code (op 1, 2), count (op 3, 4); PortWrite: the port's code
    uint32_t length = 0;    // Request: length field / count
    uint8_t status = 0;     // Request: the status byte sent back
    uint8_t reg = 0;
    uint8_t value = 0;
    uint8_t memory = 0;
    uint16_t address = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;  // Request: payload sent (op 1, 3; at most 64 kept); FifoRead: see Trace::fifoBytes
    std::string text;            // Note: the text; Request: what a fault or a broken client made of it
    uint64_t timeUs = 0;         // device time of the event
};

// Thread-safe append-only log with an on/off switch. A request's event is
// added once its status is known, so it follows the chip-level events the
// device derived from it; it is added before the reply is sent, so a client
// holding its answer finds the request in the trace.
struct Trace {
    std::mutex lock;
    std::vector<TraceEvent> events;
    bool enabled = true;
    // FifoRead events keep every byte read, so that a test can run the raw
    // lines the scanner sent through its own model of the data path. Off by
    // default: a page is tens of megabytes.
    std::atomic<bool> fifoBytes{false};
};

void traceAdd(Trace &trace, TraceEvent event);
std::vector<TraceEvent> traceSnapshot(Trace &trace);
void traceClear(Trace &trace);
// One line per event, for files and failure messages.
std::string traceFormat(const TraceEvent &event);

}  // namespace sim
