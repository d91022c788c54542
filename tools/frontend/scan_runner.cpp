// The scan loop over the driver's entry points. Rule for the whole file: once
// SetScanParameter has opened a session, StopScan runs on every way out, so
// the driver parks the carriage and frees its buffers whatever happened.
#include "tools/frontend/scan_runner.h"

#include <chrono>
#include <thread>
#include <vector>

#include "tools/frontend/error_text.h"

namespace frontend {
namespace {

// The error is taken from the driver as the result is built, so a later call such as StopScan
// cannot replace it.
ScanResult driverFailure(const DriverApi &api, const char *step) {
    ScanResult result;
    result.outcome = ScanOutcome::DriverFailed;
    result.errorCode = driverTakeError(api);
    result.message = std::string(step) + " failed: " + errorText(result.errorCode);
    return result;
}

// An absent entry point has no driver code, so errorCode stays 0.
ScanResult missingCall(const char *name) {
    ScanResult result;
    result.outcome = ScanOutcome::DriverFailed;
    result.message = std::string("the driver has no ") + name;
    return result;
}

// A null flag means the scan cannot be cancelled; only the flag itself is read, so a relaxed load
// is enough.
bool cancelled(const std::atomic<bool> *cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

}  // namespace

bool openScanner(const DriverApi &api, CapabilityRecordEx *capability, std::string *message) {
    if (!api.InitializeScanner()) {
        *message = "the scanner could not be initialised: " + errorText(driverTakeError(api));
        return false;
    }
    api.GetScannerAbilityEx(capability);
    return true;
}

ScanResult runScan(const DriverApi &api, const ScanParameters &parameters, const ImageShape &shape,
                   const ScanOptions &options, const ScanCallbacks &callbacks) {
    // Checked before any call, so no session is open and no StopScan is owed.
    if (!api.StartScan || !api.ReadScan || !api.StopScan) return missingCall("scan entry points");
    uint8_t needed = 0;
    // Without GetCalibrationStatus, needed stays 0 and calibration runs only when asked for.
    if (!options.calibrate && api.GetCalibrationStatus) api.GetCalibrationStatus(&needed);
    double calibrationSeconds = 0;
    if (options.calibrate || needed != 0) {
        if (!api.DoCalibration) return missingCall("DoCalibration");
        if (callbacks.step) callbacks.step(ScanStep::Calibrating);
        auto begun = std::chrono::steady_clock::now();
        // This and the returns up to 447 happen before any session is opened, so they skip
        // StopScan.
        if (!api.DoCalibration(0, 0, 0)) return driverFailure(api, "calibration");
        calibrationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }
    // The only cancel check before the session; after SetScanParameter, cancelling goes through
    // the loop so that StopScan runs.
    if (cancelled(options.cancel)) {
        // Stopped while calibrating: no session was opened.
        ScanResult stopped;
        stopped.outcome = ScanOutcome::Cancelled;
        stopped.calibrationSeconds = calibrationSeconds;
        return stopped;
    }
    if (callbacks.step) callbacks.step(ScanStep::Scanning);
    if (options.gamma != nullptr) {
        if (!api.SetGammaTable) return missingCall("SetGammaTable");
        // Channel c reads the 256 bytes from offset 256 × (c − 1): channel 2 uses gamma[256..511].
        for (uint32_t channel = 1; channel <= 3; ++channel)
            if (!api.SetGammaTable(options.gamma + 256 * (channel - 1), channel, 0))
                return driverFailure(api, "setting the gamma table");
    }

    auto started = std::chrono::steady_clock::now();
    // A failed SetScanParameter opened no session, so no StopScan follows.
    if (!api.SetScanParameter(&parameters)) return driverFailure(api, "setting up the scan");
    ScanResult result;
    result.calibrationSeconds = calibrationSeconds;
    if (!api.StartScan()) {
        // The driver's error is taken before StopScan runs.
        result = driverFailure(api, "starting the scan");
        api.StopScan();
        return result;
    }

    const uint64_t total = shape.totalBytes();
    const uint32_t lineBytes = shape.deliveredBytesPerLine();
    const bool fitted = shape.scanBytesPerLine != 0;
    // Whole lines per ReadScan. For example, 65536 / 1911 gives 34 lines, 64974 bytes; the guard
    // at 460 keeps a line longer than pieceBytes readable.
    uint32_t linesPerPiece = lineBytes ? options.pieceBytes / lineBytes : 1;
    if (linesPerPiece == 0) linesPerPiece = 1;
    std::vector<uint8_t> piece(static_cast<size_t>(linesPerPiece) * lineBytes);
    // Needed only when delivered lines must be cut to the image width.
    std::vector<uint8_t> imageLine(fitted ? shape.bytesPerLine : 0);
    auto reading = std::chrono::steady_clock::now();
    while (result.lines < shape.height) {
        if (cancelled(options.cancel)) {
            result.outcome = ScanOutcome::Cancelled;
            break;
        }
        // The last piece is shorter: 100 lines at 34 per piece are read as 34, 34 and 32.
        uint32_t lines = static_cast<uint32_t>(std::min<uint64_t>(linesPerPiece, shape.height - result.lines));
        uint32_t bytes = lines * lineBytes;
        // A failed read keeps the counts and calibration time gathered so far, and still ends in
        // StopScan.
        if (!api.ReadScan(0, piece.data(), bytes)) {
            ScanResult failure = driverFailure(api, "reading the image");
            failure.lines = result.lines;
            failure.bytes = result.bytes;
            failure.calibrationSeconds = result.calibrationSeconds;
            result = failure;
            break;
        }
        bool sinkOk = true;
        // Stops at the first refused line; that piece's lines and bytes are then not counted.
        for (uint32_t i = 0; i < lines && sinkOk; ++i) {
            const uint8_t *line = piece.data() + static_cast<size_t>(i) * lineBytes;
            if (fitted) {
                fitBilevelLine(shape, line, imageLine.data());
                line = imageLine.data();
            }
            // The sink always gets the image's line length, which differs from lineBytes for a
            // fitted line.
            sinkOk = callbacks.line(line, shape.bytesPerLine);
        }
        if (!sinkOk) {
            result.outcome = ScanOutcome::SinkFailed;
            break;
        }
        result.lines += lines;
        // Counts delivered bytes, the same basis as totalBytes, so progress reaches total exactly.
        result.bytes += bytes;
        if (callbacks.progress) callbacks.progress(result.bytes, total);
    }
    auto ended = std::chrono::steady_clock::now();
    result.seconds = std::chrono::duration<double>(ended - started).count();
    result.readSeconds = std::chrono::duration<double>(ended - reading).count();
    // A failed StopScan (it cannot park the carriage) matters only when the
    // scan itself went well.
    if (!api.StopScan() && result.outcome == ScanOutcome::Done) {
        ScanResult failure = driverFailure(api, "stopping the scan");
        failure.lines = result.lines;
        failure.bytes = result.bytes;
        failure.seconds = result.seconds;
        failure.readSeconds = result.readSeconds;
        failure.calibrationSeconds = result.calibrationSeconds;
        return failure;
    }
    return result;
}

bool tryScanParameters(const DriverApi &api, const ScanParameters &parameters, std::string *message) {
    if (!api.SetScanParameter(&parameters)) {
        *message = "setting up the scan failed: " + errorText(driverTakeError(api));
        return false;
    }
    // StopScan is optional here: without it the check ends after SetScanParameter.
    if (api.StopScan && !api.StopScan()) {
        *message = "closing the scan failed: " + errorText(driverTakeError(api));
        return false;
    }
    return true;
}

bool waitForButton(const DriverApi &api, uint32_t pollMs, const std::atomic<bool> *cancel, std::string *message) {
    ButtonSetup setup{};
    if (!api.InitialButton(&setup)) {
        *message = "the button cannot be read: " + errorText(driverTakeError(api));
        return false;
    }
    while (!cancelled(cancel)) {
        uint16_t seen = 0;
        // The value written to seen is not used; the press is read from the second report byte
        // below.
        api.CheckPushButton(&seen);
        uint8_t report[2] = {0, 0};
        api.ReadPushButton(report);
        if (report[1] == 1) return true;
        // A cancel is noticed within about one pollMs.
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return false;
}

}  // namespace frontend
