// The scan geometry: validation of a scan request against the capability
// copy, and the worker that brings the scanner to a known state and turns the
// request into the shared scan geometry and the scan column of the chip.
#include "setup/scan_setup.h"

#include <algorithm>
#include <cstring>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "bringup/register_image.h"
#include "link/bridge.h"
#include "setup/scan_registers.h"

namespace {

// A long scan reads at least this many raw bytes, so that the reader's first
// phase is never empty.
constexpr uint64_t LONG_SCAN_MIN_BYTES = 102400;
constexpr uint32_t DEFAULT_BLOCK_BYTES = 0x100000;
constexpr uint64_t FIELD_LIMIT = 0xFFFF;

uint16_t abilityField(const uint8_t *record, int offset) {
    return static_cast<uint16_t>(record[offset] | record[offset + 1] << 8);
}

bool unitsAre2400(const ScanParameters &parameters) {
    return (parameters.scanFlags & SP_UNITS_2400) != 0;
}

bool extendedFlag(const ScanParameters &parameters, uint16_t flag) {
    return (parameters.scanFlags & SP_EXTENDED) != 0 && (parameters.scanFlags & flag) != 0;
}

// Brings the scanner to a known state: woken, briefly brought up, fully
// brought up if it lost power, carriage at home, register 88 bit 5 set.
int prepareScanner() {
    if (int error = bringUpWarmOrCold()) return error;
    uint8_t control = 0;
    if (int error = readRegister(REG_SCAN_CONTROL, &control)) return error;
    return writeRegister(REG_SCAN_CONTROL, static_cast<uint8_t>(control | SCAN_IDLE_BIT));
}

// Vertical start. The area's first line is taken LEAD_UNITS (1/1200 inch)
// past the start distance (the glass origin plus the area's top, less 14 in
// one-plane scans, whose lines are taken where the carriage is, while colour
// lines are taken 14 units behind it). The lead lines, motor / 30 of them,
// cover those units exactly only where the line pitch 1200 / motor divides
// 40 (150, 300, 600, 1200 dpi); at 75, 100, 200 and 400 dpi they cover 32,
// 36, 36 and 39, and the first kept line would be taken in the dark band
// before the glass. The start moves forward by what they leave.
constexpr uint32_t LEAD_UNITS = 40;
// Where the carriage stands when a scan starts (it has just left home).
constexpr uint32_t LEFT_HOME_UNITS = 2;

uint16_t leadShortfall(uint32_t motorClass) {
    return static_cast<uint16_t>(LEAD_UNITS - motorClass / 30 * (1200 / motorClass));
}

// A preview reads from where the carriage stands and drops the lines up to
// the area: as many lines of the motor pitch as it takes for the first kept
// one to lie at or past the area's first line (within one line after it).
uint32_t previewLeadLines(uint32_t firstLine, uint32_t motorClass) {
    const uint32_t pitch = 1200 / motorClass;
    const uint32_t distance = firstLine > LEFT_HOME_UNITS ? firstLine - LEFT_HOME_UNITS : 0;
    return (distance + pitch - 1) / pitch;
}

uint16_t tailPause(uint16_t colourMode, uint32_t opticalClass, uint32_t motorClass) {
    if (colourMode == 2 && opticalClass == 150) return 1500;
    if (colourMode == COLOUR_MODE && motorClass == 1200) return 2500;
    if (colourMode == COLOUR_MODE && opticalClass == 600) return 1500;
    return 1000;
}

}  // namespace

int requestedResolution(const ScanParameters &parameters, uint32_t width, uint32_t height,
                        uint32_t unitsPerInch, uint32_t *xres, uint32_t *yres) {
    if (width == 0 || height == 0) return ERR_BAD_PARAMETERS;
    if (extendedFlag(parameters, SP_FIXED_RESOLUTION)) {
        *xres = parameters.xResolutionOverride;
        *yres = parameters.yResolutionOverride;
    } else {
        *xres = parameters.pixelsPerLine * unitsPerInch / width;
        *yres = parameters.lineCount * unitsPerInch / height;
    }
    return 0;
}

uint32_t opticalClassOf(uint32_t xres) {
    static const uint32_t classes[] = {75, 100, 150, 200, 300, 400};
    for (uint32_t c : classes) {
        if (xres <= c) return c;
    }
    return 600;
}

CropSpan cropSpan(const ScanWorkingState &scan) {
    const uint32_t planes = scan.colourMode == COLOUR_MODE ? 3 : 1;
    const uint32_t bytes = scan.cropLineBytes / planes;
    const uint32_t offset = scan.cropCount == 0 ? 0 : uint32_t{scan.cropOffset} * bytes / scan.cropCount;
    return {offset, bytes};
}

bool scanLayoutFits(const ScanWorkingState &scan) {
    const uint32_t planes = scan.colourMode == COLOUR_MODE ? 3 : 1;
    if (scan.rawBytesPerLine == 0 || scan.rawLines < scan.leadLines) return false;
    const uint32_t planeBytes = scan.outBytesPerLine / planes;
    if (planeBytes > scan.rawBytesPerLine) return false;
    if (scan.cropActive) {
        const CropSpan crop = cropSpan(scan);
        if (crop.offset + crop.bytes > planeBytes) return false;
    }
    return scan.outLines <= (scan.rawLines - scan.leadLines) / planes;
}

uint32_t motorClassOf(uint32_t yres) {
    return yres > 600 ? 1200 : opticalClassOf(yres);
}

int validateScanParameters(const ScanParameters &parameters, const uint8_t *abilityRecord) {
    // A zero extent leaves the resolution undefined.
    if (parameters.width == 0 || parameters.height == 0) return ERR_BAD_PARAMETERS;
    const bool units2400 = unitsAre2400(parameters);
    const uint32_t unitsPerInch = units2400 ? 2400 : 300;
    const uint32_t areaScale = units2400 ? 8 : 1;

    int widthOffset;
    if (parameters.source == 0 || parameters.source == 2) widthOffset = 80;
    else if (parameters.source == 1) widthOffset = 84;
    else return ERR_BAD_PARAMETERS;
    const uint32_t maxWidth = abilityField(abilityRecord, widthOffset) * areaScale;
    const uint32_t maxLength = abilityField(abilityRecord, widthOffset + 2) * areaScale;
    if (uint32_t{parameters.left} + parameters.width > maxWidth) return ERR_BAD_PARAMETERS;
    if (uint32_t{parameters.top} + parameters.height > maxLength) return ERR_BAD_PARAMETERS;

    const int resolutionOffset = parameters.imageMode == COLOUR_MODE ? 94 : 90;
    const uint32_t maxX = abilityField(abilityRecord, resolutionOffset);
    const uint32_t maxY = abilityField(abilityRecord, resolutionOffset + 2);
    if (parameters.pixelsPerLine > parameters.width * maxX / unitsPerInch) return ERR_BAD_PARAMETERS;
    if (parameters.lineCount > parameters.height * maxY / unitsPerInch) return ERR_BAD_PARAMETERS;

    if (parameters.imageMode > 5) return ERR_BAD_PARAMETERS;
    if (parameters.imageMode <= 1) {
        if (parameters.bitsPerPixel != 1) return ERR_BAD_PARAMETERS;
    } else if (parameters.bitsPerPixel < 2) {
        return ERR_BAD_PARAMETERS;
    }
    return 0;
}

int setupScan(ScanParameters &working) {
    SharedState &state = shared();

    if (int error = prepareScanner()) return error;
    if (!state.scan.abilityRecordValid) {
        GetScannerAbilityEx(reinterpret_cast<CapabilityRecordEx *>(state.abilityRecordCopy));
    }
    if (int error = validateScanParameters(working, state.abilityRecordCopy)) return error;
    // The scan column has nowhere to go in a block whose register list was
    // never built (no initialisation since the block was created).
    if (!saveListBuilt(state.saveList)) return ERR_BAD_PARAMETERS;

    // The geometry is worked out in this copy and stored only once the
    // request has passed every check below: a refused request leaves the
    // shared scan state and the scan column as they were.
    ScanWorkingState geometry = state.scan;

    // Area in 1/2400 inch; the validated limits keep it within 16 bits.
    const uint16_t areaScale = unitsAre2400(working) ? 1 : 8;
    uint32_t left2 = static_cast<uint16_t>(working.left * areaScale);
    const uint32_t top2 = static_cast<uint16_t>(working.top * areaScale);
    uint32_t width2 = static_cast<uint16_t>(working.width * areaScale);
    const uint32_t height2 = static_cast<uint16_t>(working.height * areaScale);

    geometry.previewScan = 0;
    geometry.hScaleTable = nullptr;
    geometry.ringBuffer = nullptr;
    geometry.colourLine = nullptr;
    geometry.ringBytes = 0;
    geometry.ringFill = 0;
    geometry.colourMode = working.imageMode;

    bool preview = extendedFlag(working, SP_PREVIEW);
    uint32_t xres = 0;
    uint32_t yres = 0;
    if (int error = requestedResolution(working, width2, height2, 2400, &xres, &yres)) return error;
    if (xres == 75 && yres == 75) preview = true;
    geometry.previewScan = preview ? 1 : 0;
    // The motor line count divides by the vertical resolution: a request of
    // fewer than one line per inch has none.
    if (yres == 0) return ERR_BAD_PARAMETERS;

    geometry.halftoneMode = 0;
    const bool longScan = top2 + height2 >= LONG_SCAN_EXTENT;
    geometry.longScan = longScan ? 1 : 0;

    uint32_t depth = working.bitsPerPixel;
    if (working.imageMode == 1) {
        geometry.colourMode = 2;
        depth = 8;
        geometry.halftoneMode = working.halftoneSelect == 1 ? 1 : 2;
    }
    if (longScan && geometry.colourMode == 0) {
        // Far end of the glass: the chip reads grey and the host binarises.
        geometry.colourMode = 2;
        depth = 8;
        geometry.halftoneMode = 3;
    }
    const bool colour = geometry.colourMode == COLOUR_MODE;
    if (colour) depth = 8;
    geometry.scanDepth = static_cast<uint16_t>(depth);

    // A derived resolution is truncated: the request pixelsPerLine x 2400 /
    // width2 may lie just above the class xres falls in, and that class's raw
    // line may then be shorter than the delivered line. The next class holds
    // it (xres + 1 exceeds the exact request). An override names its class
    // itself; a line it cannot fill is refused below.
    const auto rawLineBytes = [&](uint32_t opticalClass) {
        return uint64_t{width2} * opticalClass / 2400 * depth / 8 + 1;
    };
    uint32_t optical = opticalClassOf(xres);
    if (!extendedFlag(working, SP_FIXED_RESOLUTION) &&
        uint64_t{working.pixelsPerLine} * depth / 8 > rawLineBytes(optical)) {
        optical = opticalClassOf(xres + 1);
    }
    const uint32_t motor = motorClassOf(yres);

    uint64_t rawBytesPerLine = rawLineBytes(optical);
    uint64_t leadLines = motor / 30;
    uint64_t motorLines = uint64_t{working.lineCount} * motor / yres;
    uint16_t start = static_cast<uint16_t>(geometry.originY + top2 / 2);
    if (geometry.colourMode <= 2) start = static_cast<uint16_t>(start - 14);
    if (preview) {
        // The carriage reads from home: the lines up to the area are read
        // and dropped instead of travelled.
        leadLines = previewLeadLines(start + LEAD_UNITS, motor);
        start = 0;
    } else {
        start = static_cast<uint16_t>(start + leadShortfall(motor));
    }
    if (colour) {
        leadLines *= 3;
        motorLines *= 3;
    }
    uint64_t rawLines = motorLines + leadLines;
    uint64_t rawTotalBytes = rawLines * rawBytesPerLine;
    geometry.cropActive = 0;

    uint64_t pixelsPerLine = working.pixelsPerLine;
    uint64_t cropLineBytes = 0;
    if (longScan) {
        const bool narrow = colour ? rawBytesPerLine < 638
                                   : geometry.colourMode < COLOUR_MODE && rawBytesPerLine < 1914;
        const uint32_t newWidth =
            std::min<uint32_t>((colour ? 1728000 : 4608000) / optical, FULL_GLASS_WIDTH);
        // Widening never narrows: a shallow one-channel line may be short in
        // bytes yet already wider than the widened area.
        if (width2 != FULL_GLASS_WIDTH && narrow && newWidth > width2) {
            const uint32_t right = left2 + width2;
            const uint32_t newLeft = right > newWidth ? right - newWidth : 0;
            geometry.cropActive = 1;
            geometry.cropCount = working.pixelsPerLine;
            uint64_t cropOffset = uint64_t{left2 - newLeft} * xres / 2400;
            cropLineBytes = uint64_t{geometry.cropCount} * depth / 8 * (colour ? 3 : 1);
            geometry.cropLineBytes = static_cast<uint16_t>(cropLineBytes);
            pixelsPerLine = uint64_t{newWidth} * xres / 2400;
            // The requested count is rounded independently of the area, so
            // the crop may reach a few pixels past the widened line (or, with
            // override resolutions, further): it is moved left to end at the
            // line's end, and a line shorter than the crop grows to hold it.
            if (cropOffset + geometry.cropCount > pixelsPerLine) {
                pixelsPerLine = std::max<uint64_t>(pixelsPerLine, geometry.cropCount);
                cropOffset = pixelsPerLine - geometry.cropCount;
            }
            geometry.cropOffset = static_cast<uint16_t>(cropOffset);
            working.pixelsPerLine = static_cast<uint16_t>(pixelsPerLine);
            rawBytesPerLine = uint64_t{newWidth} * optical / 2400 * depth / 8 + 1;
            rawTotalBytes = rawLines * rawBytesPerLine;
            left2 = newLeft;
            width2 = newWidth;
        }
        if (rawTotalBytes < LONG_SCAN_MIN_BYTES) {
            const uint64_t extra = (LONG_SCAN_MIN_BYTES - rawTotalBytes) / rawBytesPerLine + 1;
            leadLines += extra;
            rawLines += extra;
            rawTotalBytes = rawLines * rawBytesPerLine;
            // The extra lines are read before the area: start that much earlier.
            const uint16_t back = static_cast<uint16_t>(extra * 1200 / motor);
            const uint16_t distance = static_cast<uint16_t>(geometry.originY + top2 / 2);
            start = distance >= back ? static_cast<uint16_t>(distance - back) : back;
        }
        geometry.tailPauseMs = tailPause(geometry.colourMode, optical, motor);
    }

    // Every count the data path sizes its buffers from must hold its value.
    const uint64_t outBytesPerLine = pixelsPerLine * depth / 8 * (colour ? 3 : 1);
    if (rawBytesPerLine > FIELD_LIMIT || rawLines > FIELD_LIMIT || pixelsPerLine > FIELD_LIMIT ||
        cropLineBytes > FIELD_LIMIT || outBytesPerLine > FIELD_LIMIT) {
        return ERR_BAD_PARAMETERS;
    }
    geometry.rawBytesPerLine = static_cast<uint16_t>(rawBytesPerLine);
    geometry.leadLines = static_cast<uint16_t>(leadLines);
    geometry.rawLines = static_cast<uint16_t>(rawLines);
    geometry.rawTotalBytes = static_cast<uint32_t>(rawTotalBytes);
    geometry.outBytesPerLine = static_cast<uint16_t>(outBytesPerLine);
    geometry.outLines = working.lineCount;
    // A delivered line or line count the raw lines cannot supply (override
    // resolutions name any pixel count, line count and class together).
    if (!scanLayoutFits(geometry)) return ERR_BAD_PARAMETERS;

    // Accepted: from here on the scan state and the scan column change. The
    // whole state is written back: while this call holds busyCount and the
    // session, no other call changes it (the capability flag, the one field
    // a front end may set meanwhile, was set above).
    state.scan = geometry;
    setClassRegister(optical, static_cast<uint16_t>(depth));
    setStartRegisters(start);

    const uint16_t windowStart = static_cast<uint16_t>(geometry.originX + left2 / 4);
    const uint16_t windowEnd = static_cast<uint16_t>(windowStart + width2 / 4);

    ScanProgramInput program{};
    program.colourMode = geometry.colourMode;
    program.depth = static_cast<uint16_t>(depth);
    program.opticalClass = optical;
    program.motorClass = motor;
    program.previewScan = preview;
    program.windowStart = windowStart;
    program.windowEnd = windowEnd;
    program.rawBytesPerLine = geometry.rawBytesPerLine;
    program.rawTotalBytes = geometry.rawTotalBytes;
    if (int error = writeScanProgram(program)) return error;

    ScanWorkingState &scan = state.scan;
    scan.rawBytesLeft = scan.rawTotalBytes;
    scan.blockBytes = DEFAULT_BLOCK_BYTES;
    scan.opticalResolution = static_cast<uint16_t>(optical);
    scan.halftoneLine = 0;
    state.requestedBlockBytes = 0;
    return 0;
}
