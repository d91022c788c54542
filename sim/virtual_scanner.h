// The virtual scanner in process form: a chip model served on a device
// socket by a thread of its own, with the control interface tests and the
// front end use (power cycle, button, faults, state, trace).
#pragma once
#include <cstdint>
#include <string>

#include "sim/trace.h"

namespace sim {

constexpr uint32_t MAX_SPEED_FACTOR = 1000000;

struct VirtualScannerOptions {
    std::string directory;      // empty: a private temporary directory, removed at stop
    int instance = 0;
    std::string documentPath;   // PNM (P4, P5, P6), PNG, JPEG or TIFF; empty: the built-in test chart
    // Resolution the document lies on the glass at. 0: the one its file
    // records, 300 when it records none (and the test chart at 300).
    uint32_t documentDpi = 0;
    // Carriage and line timing run this many times faster; taken as 1 ..
    // MAX_SPEED_FACTOR (device time in 64-bit ticks stays far from wrapping).
    uint32_t speedFactor = 1;
    uint32_t busRate = 0;       // bytes per millisecond for bulk reads; 0 unlimited
    uint64_t seed = 1;
    std::string traceFile;      // empty: no trace file
    // Device time in microseconds. Null: the monotonic clock times
    // speedFactor. A test installs its own to step time by hand; it is
    // called from the serving thread, the refill thread (after FIFO reads)
    // and control calls, so it must be safe to call from any thread.
    uint64_t (*deviceClock)(void *context) = nullptr;
    void *deviceClockContext = nullptr;
    bool noiseless = false;     // no read noise (arithmetic tests)
    // Also serve on TCP at this numeric loopback address ("127.0.0.1:PORT",
    // "[::1]:PORT", port 0: a free one); empty: the Unix socket only.
    std::string tcpAddress;
};

enum class HomeSensorFault : uint8_t { None, StuckSet, StuckClear };

struct ChipFaults {
    uint64_t failRequest = 0;    // request number N (1-based, all connections) gets status 0
    uint64_t dropAtRequest = 0;  // the connection is closed at request N
    uint64_t stallAtRequest = 0; // request N is never answered; its connection stays silent
    bool stallFifo = false;      // no more lines; the fill level stays
    HomeSensorFault homeSensor = HomeSensorFault::None;
    int flipRegister = -1;       // this register reads back XOR flipMask
    uint8_t flipMask = 0;
    int corruptMemory = -1;      // memory select (register 3 value) whose read-back ...
    uint16_t corruptAddress = 0; // ... has the byte at this address ...
    uint8_t corruptXor = 0;      // ... XORed with this
    uint32_t busRate = 0;        // bytes per ms; 0 leaves the option's rate
    // Light faults, taken at the next scan command: a lamp group that gives
    // no light, one that is lit for the whole line whatever its timing, a
    // sensor pixel that reads 0 in every line, and a scene without the
    // white strip (housing all the way to the glass).
    int deadLamp = -1;
    int stuckLamp = -1;
    int deadPixel = -1;
    bool noStrip = false;
};

struct VirtualScanner;

// Starts serving <directory>/do418z<instance>. Null with *error on failure
// (bad document, socket in use, ...).
VirtualScanner *startVirtualScanner(const VirtualScannerOptions &options, std::string *error);
// Stops serving, removes the socket (and a private directory), and writes
// the trace file when the options name one.
void stopVirtualScanner(VirtualScanner *scanner);
// The same stop; false with *error when the trace file could not be written
// (everything else is stopped and released all the same).
bool stopVirtualScannerChecked(VirtualScanner *scanner, std::string *error);

const std::string &virtualScannerDirectory(VirtualScanner *scanner);
Trace &virtualScannerTrace(VirtualScanner *scanner);
uint16_t virtualScannerTcpPort(VirtualScanner *scanner);  // 0 without TCP

void virtualPowerCycle(VirtualScanner *scanner);   // cold chip, carriage at home, ports not ready
void virtualSetButton(VirtualScanner *scanner, bool pressed);
void virtualSetFaults(VirtualScanner *scanner, const ChipFaults &faults);
// The connection that sends the next request is closed instead of answered,
// as when the scanner is unplugged: the daemon's SIGHUP.
void virtualDropAtNextRequest(VirtualScanner *scanner);

uint8_t virtualRegister(VirtualScanner *scanner, uint8_t reg);
uint32_t virtualCarriageY(VirtualScanner *scanner);   // 1/1200 inch from home
// Copies count bytes of memory `select` (register 3 value) from address.
bool virtualReadMemory(VirtualScanner *scanner, uint8_t select, uint16_t address,
                       uint8_t *out, uint32_t count);
uint32_t virtualFifoFill(VirtualScanner *scanner);     // bytes waiting in the FIFO
uint64_t virtualRequestCount(VirtualScanner *scanner); // requests received so far, all connections
uint64_t virtualLinesProduced(VirtualScanner *scanner); // lines of the present (or last) scan
uint32_t virtualGlassOriginY(VirtualScanner *scanner); // y of document row 0
uint32_t virtualDocumentDpi(VirtualScanner *scanner);  // resolution the document lies at
// Writes the trace, one line per event, to path. False with *error on failure.
bool virtualWriteTrace(VirtualScanner *scanner, const std::string &path, std::string *error);

}  // namespace sim
