// SharedState: the one block that every process using the same device
// directory sees (initialisation, the scan in progress, calibration), and
// the per-process state beside it. The counters are changed only with
// interlocked operations (see entry_guard.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr int REGISTER_IMAGE_SIZE = 96;
constexpr int SAVE_LIST_LENGTH = 41;
constexpr uint8_t SAVE_LIST_END = 255;
constexpr uint32_t INITIALISED_STAMP = 0x7A412BF7;
constexpr int CAPABILITY_EX_BYTES = 142;

#pragma pack(push, 1)

// One register of the save list: its value during a user scan and during
// the library's own calibration measurements.
struct SaveListEntry {
    uint8_t reg;
    uint8_t scanValue;
    uint8_t idleValue;
};

// 41 triples ended by register 255 in the terminator position.
struct RegisterSaveList {
    SaveListEntry entries[SAVE_LIST_LENGTH];
    uint8_t terminator;
};
static_assert(sizeof(RegisterSaveList) == 124, "41 triples and a terminator");

// Stored calibration of one colour speed code; byte-exact because the
// shading and lamp exports address it by position.
struct CalibrationRecord {
    uint8_t calibratedCode;      // 0 none, else 4 or 8
    uint8_t registerValues[19];  // registers 44..62
    uint8_t shadingTables[3][10218];
};
static_assert(sizeof(CalibrationRecord) == 30674, "calibration record is 30674 bytes");
static_assert(offsetof(CalibrationRecord, shadingTables) == 20, "tables start at 20");

#pragma pack(pop)

// The current scan's setting and progress. Pointers are valid only in the
// process that holds the scan session.
struct ScanWorkingState {
    // bring-up and capabilities
    uint32_t fifoSpeed;          // bytes per millisecond, at least 600 once measured
    uint32_t initialisedStamp;   // reported at offset 72 of CapabilityRecordEx
    uint32_t abilityRecordValid;
    // geometry of the scan set up last
    uint16_t originX;            // sensor pixels
    uint16_t originY;            // 1/1200 inch from home to the glass origin
    uint16_t opticalResolution;
    uint16_t colourMode;
    uint16_t scanDepth;          // bits per sample of the chip scan (8 per plane in colour)
    uint16_t shadingBank;
    uint32_t previewScan;
    uint16_t outBytesPerLine;
    uint16_t outLines;
    uint16_t rawBytesPerLine;
    uint16_t rawLines;
    uint16_t leadLines;
    uint32_t rawTotalBytes;
    uint32_t rawBytesLeft;
    uint16_t halftoneMode;
    uint16_t colourReduce;
    uint32_t longScan;
    uint16_t tailPauseMs;
    uint32_t cropActive;
    uint16_t cropOffset;
    uint16_t cropCount;
    uint16_t cropLineBytes;
    uint32_t blockBytes;
    // scan data path
    uint8_t *ringBuffer;
    uint32_t ringBytes;
    uint32_t ringLines;
    uint32_t ringFill;
    uint8_t *colourLine;
    uint8_t *hScaleTable;        // one 8-bit output count per raw sample (pixel)
    uint8_t *vScaleTable;        // one 8-bit output count per raw line after the lead lines
    uint32_t vScaleCursor;
    int16_t *errorRowPrev;
    int16_t *errorRowCur;
    uint8_t *pixelRowPrev;
    uint8_t *pixelRowCur;
    uint32_t pendingBytes;
    uint16_t halftoneLine;
    uint32_t dataStarted;
    uint32_t scanDone;
    uint32_t readerSuspended;
    // calibration
    uint16_t stripOffset;
};

struct ReaderThreadBlock {
    void *readerThread;        // process-local thread record
    uint32_t readerThreadId;
    uint32_t stopRequest;
};

struct SharedState {
    uint32_t layoutStamp;      // SHARED_STATE_STAMP; a block of another layout is never used
    int32_t processCount;
    int32_t busyCount;
    int32_t scanCount;
    ScanWorkingState scan;
    uint8_t gammaTables[3][256];
    uint8_t abilityRecordCopy[CAPABILITY_EX_BYTES];
    uint8_t registerShadow[REGISTER_IMAGE_SIZE];
    RegisterSaveList saveList;
    uint16_t initCount;
    uint32_t initFailure;      // code of the last InitializeScanner that failed, 0 after one that succeeded
    uint32_t requestedBlockBytes;
    CalibrationRecord calibrationArea[2];  // calibration4, calibration8
    ReaderThreadBlock reader;
};

// Every size and field position of the layout above, folded into one value
// (FNV-1a): builds whose blocks differ in any of them never share a block.
// A field added anywhere changes a size; list it here too so that a later
// move of it is caught as well.
constexpr uint32_t sharedLayoutStamp(std::initializer_list<size_t> layout) {
    uint32_t hash = 0x811C9DC5u;
    for (size_t value : layout) {
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= static_cast<uint8_t>(value >> (8 * byte));
            hash *= 0x01000193u;
        }
    }
    return hash;
}
constexpr uint32_t SHARED_STATE_STAMP = sharedLayoutStamp({
    sizeof(SharedState), sizeof(ScanWorkingState), sizeof(CalibrationRecord), sizeof(ReaderThreadBlock),
    offsetof(SharedState, layoutStamp), offsetof(SharedState, processCount),
    offsetof(SharedState, busyCount), offsetof(SharedState, scanCount), offsetof(SharedState, scan),
    offsetof(SharedState, gammaTables), offsetof(SharedState, abilityRecordCopy),
    offsetof(SharedState, registerShadow), offsetof(SharedState, saveList),
    offsetof(SharedState, initCount), offsetof(SharedState, initFailure),
    offsetof(SharedState, requestedBlockBytes),
    offsetof(SharedState, calibrationArea), offsetof(SharedState, reader),
    offsetof(ScanWorkingState, fifoSpeed), offsetof(ScanWorkingState, initialisedStamp),
    offsetof(ScanWorkingState, abilityRecordValid), offsetof(ScanWorkingState, originX),
    offsetof(ScanWorkingState, originY), offsetof(ScanWorkingState, opticalResolution),
    offsetof(ScanWorkingState, colourMode), offsetof(ScanWorkingState, scanDepth),
    offsetof(ScanWorkingState, shadingBank), offsetof(ScanWorkingState, previewScan),
    offsetof(ScanWorkingState, outBytesPerLine), offsetof(ScanWorkingState, outLines),
    offsetof(ScanWorkingState, rawBytesPerLine), offsetof(ScanWorkingState, rawLines),
    offsetof(ScanWorkingState, leadLines), offsetof(ScanWorkingState, rawTotalBytes),
    offsetof(ScanWorkingState, rawBytesLeft), offsetof(ScanWorkingState, halftoneMode),
    offsetof(ScanWorkingState, colourReduce), offsetof(ScanWorkingState, longScan),
    offsetof(ScanWorkingState, tailPauseMs), offsetof(ScanWorkingState, cropActive),
    offsetof(ScanWorkingState, cropOffset), offsetof(ScanWorkingState, cropCount),
    offsetof(ScanWorkingState, cropLineBytes), offsetof(ScanWorkingState, blockBytes),
    offsetof(ScanWorkingState, ringBuffer), offsetof(ScanWorkingState, ringBytes),
    offsetof(ScanWorkingState, ringLines), offsetof(ScanWorkingState, ringFill),
    offsetof(ScanWorkingState, colourLine), offsetof(ScanWorkingState, hScaleTable),
    offsetof(ScanWorkingState, vScaleTable), offsetof(ScanWorkingState, vScaleCursor),
    offsetof(ScanWorkingState, errorRowPrev), offsetof(ScanWorkingState, errorRowCur),
    offsetof(ScanWorkingState, pixelRowPrev), offsetof(ScanWorkingState, pixelRowCur),
    offsetof(ScanWorkingState, pendingBytes), offsetof(ScanWorkingState, halftoneLine),
    offsetof(ScanWorkingState, dataStarted), offsetof(ScanWorkingState, scanDone),
    offsetof(ScanWorkingState, readerSuspended), offsetof(ScanWorkingState, stripOffset),
    offsetof(ReaderThreadBlock, readerThread), offsetof(ReaderThreadBlock, readerThreadId),
    offsetof(ReaderThreadBlock, stopRequest),
});
static_assert(SHARED_STATE_STAMP != 0, "a zeroed object never passes for a made block");

// Per-process state.
struct ProcessState {
    bool attached;          // the device opened at load and the process is counted
    uint32_t sessionOpen;   // this process holds the scan session
    uint32_t lastError;
    uint32_t buttonPressed;
};

// The block of this process (a process-local zeroed one when the device did
// not open at load).
SharedState &shared();
ProcessState &process();

// The device hold between processes (entry_guard.cpp keeps it in step with
// the counters). holdTryTake: true when this process now holds it, false
// when another live process does; never waits. Without a shared block there
// is nothing to hold and nobody else: always true.
bool holdTryTake();
void holdRelease();

// Load and unload of the library in this process: the platform's library
// entry calls these (platform/library_entry.h, which also has processEnding
// for a process that ends with the library loaded); tests that link the
// library's code directly call them themselves. attach returns whether the
// process is counted (its device opened).
bool processAttach();
void processDetach();
// What processDetach runs first, while the device is still open: the data
// path installs the end of a scan this process still holds, so that an
// unload never leaves a reader thread or scan buffers behind.
void setDetachHook(void (*hook)());
