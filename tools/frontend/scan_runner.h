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
    bool calibrate = false;             // DoCalibration before the scan, also when the driver needs none
    const uint8_t *gamma = nullptr;     // 3 x 256 bytes for channels 1, 2, 3, or null
    uint32_t pieceBytes = 64 * 1024;    // ReadScan asks for about this much (whole lines, at least one)
    const std::atomic<bool> *cancel = nullptr;  // set: stop after the current piece
};

// The steps of a scan a person waits through: calibrating (when asked for,
// or when the driver has no calibration yet: it would calibrate inside
// SetScanParameter, so it is called for here, where it can be seen), and
// scanning (SetScanParameter, StartScan, the lines, StopScan).
enum class ScanStep { Calibrating, Scanning };

struct ScanCallbacks {
    // Each delivered line, in order; false stops the scan (the sink failed).
    std::function<bool(const uint8_t *line, uint32_t length)> line;
    // After each piece: bytes delivered so far and in all. May be empty.
    std::function<void(uint64_t done, uint64_t total)> progress;
    // When a step begins. May be empty.
    std::function<void(ScanStep step)> step;
};

enum class ScanOutcome { Done, DriverFailed, Cancelled, SinkFailed };

struct ScanResult {
    ScanOutcome outcome = ScanOutcome::Done;
    uint32_t errorCode = 0;   // DriverFailed: the driver's code (0 when a call is missing)
    std::string message;      // DriverFailed: which step and errorText of the code
    uint64_t lines = 0;       // lines handed to the sink
    uint64_t bytes = 0;
    double seconds = 0;       // from SetScanParameter to the last line
    double readSeconds = 0;   // from the first ReadScan to the last line
    double calibrationSeconds = 0;  // DoCalibration, when it ran
};

ScanResult runScan(const DriverApi &api, const ScanParameters &parameters, const ImageShape &shape,
                   const ScanOptions &options, const ScanCallbacks &callbacks);

// Hands the driver the record and closes the session again without
// scanning (SetScanParameter, StopScan): the driver's own check of a request.
// False with *message.
bool tryScanParameters(const DriverApi &api, const ScanParameters &parameters, std::string *message);

// Waits until the front-panel button is pressed (InitialButton, then
// CheckPushButton and ReadPushButton every pollMs). Returns true on a
// press; false when cancelled, or with *message when the button cannot be
// read.
bool waitForButton(const DriverApi &api, uint32_t pollMs, const std::atomic<bool> *cancel,
                   std::string *message);

}  // namespace frontend
