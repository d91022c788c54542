// The scan request entry points: ResetScanner fills a request with the
// defaults (a letter-size page at 300 dpi, line art); SetScanParameter opens
// the scan session and translates a request into the scan geometry.
#include <cstring>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "do418z.h"
#include "setup/scan_setup.h"

namespace {

// A preview (flagged, or 75 x 75 dpi) below colour is scanned in colour and
// reduced back to the requested mode by the data path; *colourReduce tells it
// how (0 no reduction, 1 back to the requested grey, 2 back to any other
// mode).
int convertPreview(ScanParameters &working, uint16_t *colourReduce) {
    const uint32_t unitsPerInch = (working.scanFlags & SP_UNITS_2400) != 0 ? 2400 : 300;
    uint32_t xres = 0;
    uint32_t yres = 0;
    if (int error = requestedResolution(working, working.width, working.height, unitsPerInch,
                                        &xres, &yres)) {
        return error;
    }
    *colourReduce = 0;
    const uint16_t previewFlags = SP_EXTENDED | SP_PREVIEW;
    const bool preview = (working.scanFlags & previewFlags) == previewFlags || (xres == 75 && yres == 75);
    if (preview && working.imageMode < 4) {
        *colourReduce = working.imageMode == 2 ? 1 : 2;
        working.imageMode = 4;
        working.bitsPerPixel = 24;
    }
    return 0;
}

}  // namespace

extern "C" int32_t ResetScanner(ScanParameters *parameters) {
    if (parameters == nullptr) return entryResult(ERR_BAD_PARAMETERS);
    // Bytes 0..23 only: the flag word and what follows stay the caller's.
    parameters->left = 0;
    parameters->top = 0;
    parameters->width = 2550;
    parameters->height = 3300;
    parameters->pixelsPerLine = 2550;
    parameters->lineCount = 3300;
    parameters->imageMode = 0;
    parameters->source = 0;
    parameters->bitsPerPixel = 1;
    parameters->reserved15[0] = 1;
    parameters->reserved15[1] = 0;
    parameters->reserved15[2] = 0;
    parameters->halftoneSelect = 1;
    parameters->reserved19[0] = 255;
    parameters->reserved19[1] = 0;
    parameters->channelSelect = 2;
    parameters->reserved22[0] = 0;
    parameters->reserved22[1] = 0;
    return 1;
}

extern "C" int32_t _ResetScanner(ScanParameters *parameters) {
    return ResetScanner(parameters);
}

extern "C" int32_t SetScanParameter(const ScanParameters *parameters) {
    if (parameters == nullptr) return entryResult(ERR_BAD_PARAMETERS);
    if (int error = deviceAvailable()) return entryResult(error);

    // A missing colour record is measured first, before the entry check;
    // if that fails, this call returns 0 with the lastError it left, and no
    // session is opened.
    uint8_t needed = 0;
    GetCalibrationStatus(&needed);
    if (needed != 0 && DoCalibration(0, 0, 0) == 0) return 0;

    if (int error = enterDeviceGuard()) return entryResult(error);
    if (process().sessionOpen != 0 || scanValue() != 0) {
        busyDecrement();
        return entryResult(ERR_BUSY);
    }
    scanIncrement();
    process().sessionOpen = 1;

    // The caller's record is only read: every change goes to this copy.
    ScanParameters working;
    std::memcpy(&working, parameters, sizeof working);
    // colourReduce is stored with the rest of the geometry, once the request
    // is accepted: a refused request leaves the last scan's setting whole.
    uint16_t colourReduce = 0;
    int result = convertPreview(working, &colourReduce);
    if (result == 0) result = setupScan(working);
    if (result != 0) {
        scanDecrement();
        busyDecrement();
        process().sessionOpen = 0;
        return entryResult(result);
    }
    shared().scan.colourReduce = colourReduce;
    busyDecrement();
    return 1;
}

extern "C" int32_t _SetScanParameter(const ScanParameters *parameters) {
    return SetScanParameter(parameters);
}
