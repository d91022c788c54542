// One scan from start to finish through the driver's entry points: optional
// calibration and gamma, SetScanParameter, StartScan, ReadScan in pieces of
// whole lines handed to a line sink, and StopScan on every way out. A cancel
// flag, polled between pieces, ends the scan early (StopScan parks the
// carriage). Used by the command-line front end and the scan server alike.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/frontend/driver_api.h"
#include "tools/frontend/scan_request.h"

namespace frontend {

// Initialises the scanner (InitializeScanner) and reads the extended
// capability record. False with *message (the driver's code as errorText)
// when the scanner cannot be brought up.
bool openScanner(const DriverApi &api, CapabilityRecordEx *capability, std::string *message);

struct ScanOptions {
    bool calibrate = false;             // DoCalibration before the scan
    const uint8_t *gamma = nullptr;     // 3 x 256 bytes for channels 1, 2, 3, or null
    uint32_t pieceBytes = 64 * 1024;    // ReadScan asks for about this much (whole lines, at least one)
    const std::atomic<bool> *cancel = nullptr;  // set: stop after the current piece
};

struct ScanCallbacks {
    // Each delivered line, in order; false stops the scan (the sink failed).
    std::function<bool(const uint8_t *line, uint32_t length)> line;
    // After each piece: bytes delivered so far and in all. May be empty.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

enum class ScanOutcome { Done, DriverFailed, Cancelled, SinkFailed };

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Done;
    uint32_t errorCode = 0;   // DriverFailed: the driver's code (0 when a call is missing)
    std::string message;      // DriverFailed: which step and errorText of the code
    uint64_t lines = 0;       // lines handed to the sink
    uint64_t bytes = 0;
    double seconds = 0;       // from SetScanParameter to the last line
};

ScanResult runScan(const DriverApi &api, const ScanParameters &parameters, const ImageShape &shape,
                   const ScanOptions &options, const ScanCallbacks &callbacks);

// Waits until the front-panel button is pressed (InitialButton, then
// CheckPushButton and ReadPushButton every pollMs). Returns true on a
// press; false when cancelled, or with *message when the button cannot be
// read.
bool waitForButton(const DriverApi &api, uint32_t pollMs, const std::atomic<bool> *cancel,
                   std::string *message);

}  // namespace frontend
