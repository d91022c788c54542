// Fuzzes what the library makes of the device's answers: a scripted device
// behind the socket answers register reads (status, fill level, the
// initialised marker, read-backs), memory read-backs and FIFO data from the
// input, and may fail one request, while the library runs InitializeScanner.
// Every run must end with 1, or 0 and a code InitializeScanner can give, the
// busy count back at 0, and no crash, hang or leak; limits of 25000 ms run on
// virtual time.
//
// Input: byte 0 options (bit 0 chip marked initialised, bit 1 initCount
// non-zero, bit 2 carriage away from home, bit 3 bridge port
// not ready, bit 4 a scan setup after a successful initialisation, bit 5
// DoCalibration after a successful initialisation (before the setup), bit 6
// a whole scan after a successful setup), bytes 1..2 the request to fail
// (little-endian, counted from the start of the call; 0 none), then the
// reply stream: each register read takes the next byte as its value while
// bytes remain (then the device's plain storage answers), each memory
// read-back takes one byte that, when not 0, corrupts one byte of it, and
// FIFO data repeats the whole stream.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "do418z.h"
#include "fuzz_support.h"
#include "link/bridge.h"
#include "platform/tick_clock.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/test_support.h"

namespace {

struct Replies {
    std::vector<uint8_t> stream;
    size_t next = 0;
    bool take(uint8_t *value) {
        if (next >= stream.size()) return false;
        *value = stream[next++];
        return true;
    }
};

testing_support::TempDir *directory = nullptr;
sim::ScriptedDevice *device = nullptr;
sim::ProtocolServer *server = nullptr;
Replies replies;
std::atomic<uint32_t> ticks{1000};

// Read by the caller's thread and the scan's reader alike.
uint32_t fiftyMsTicks(void *) { return ticks.fetch_add(50); }

void installHooks() {
    // The carriage as far as bring-up needs one: command 1 leaves home, 2
    // returns, at once.
    device->writeHook = [](uint8_t reg, uint8_t value) {
        if (reg != REG_COMMAND) return;
        if (value == CMD_LEAVE_HOME) device->registers[REG_STATUS] = 0;
        if (value == CMD_RETURN_HOME) device->registers[REG_STATUS] = STATUS_HOME;
    };
    device->readHook = [](uint8_t, uint8_t *value) { return replies.take(value); };
    device->memoryReadHook = [](uint8_t, uint16_t, uint8_t *data, uint32_t count) {
        uint8_t change = 0;
        if (count > 0 && replies.take(&change) && change != 0) data[change % count] ^= change;
    };
    device->fifoData = [](uint64_t offset, uint8_t *data, uint32_t count) {
        const std::vector<uint8_t> &bytes = replies.stream;
        for (uint32_t i = 0; i < count; ++i)
            data[i] = bytes.empty() ? uint8_t(offset + i) : bytes[(offset + i) % bytes.size()];
    };
}

const std::set<uint32_t> initialiseCodes = {ERR_NO_MEMORY,       ERR_DEVICE_IO,       ERR_DATA_TIMEOUT,
                                            ERR_REGISTER_VERIFY, ERR_MEMORY_VERIFY,   ERR_HOME_TIMEOUT,
                                            ERR_STRIP_NOT_FOUND, ERR_LAMP_ADJUST};

// The setup calibrates first when a record is missing: its codes too.
const std::set<uint32_t> setupCodes = {ERR_WHITE_ZERO,    ERR_BAD_PARAMETERS,  ERR_NO_MEMORY,
                                       ERR_DEVICE_IO,     ERR_DATA_TIMEOUT,    ERR_REGISTER_VERIFY,
                                       ERR_MEMORY_VERIFY, ERR_HOME_TIMEOUT,    ERR_STRIP_NOT_FOUND,
                                       ERR_LAMP_ADJUST};

const std::set<uint32_t> calibrationCodes = {ERR_WHITE_ZERO,      ERR_BUSY,          ERR_BAD_PARAMETERS,
                                             ERR_NO_MEMORY,       153,               154,
                                             ERR_DEVICE_IO,       ERR_DATA_TIMEOUT,  ERR_REGISTER_VERIFY,
                                             ERR_MEMORY_VERIFY,   ERR_HOME_TIMEOUT,  ERR_STRIP_NOT_FOUND,
                                             ERR_LAMP_ADJUST};

// Both colour records measured from the device's answers: success leaves
// both valid, a failure has a code; no session is left open either way.
void calibrate() {
    process().lastError = 0;
    const int32_t result = DoCalibration(0, 0, 0);
    const uint32_t code = process().lastError;
    FUZZ_CHECK(shared().busyCount == 0 && shared().scanCount == 0 && process().sessionOpen == 0,
               "after DoCalibration: busy %d, scans %d, session %u", shared().busyCount, shared().scanCount,
               process().sessionOpen);
    if (result == 1) {
        FUZZ_CHECK(code == 0, "calibration success with lastError %u", code);
        uint8_t needed = 0xFF;
        FUZZ_CHECK(GetCalibrationStatus(&needed) == 1 && needed == 0, "calibrated, yet a record is missing");
    } else {
        FUZZ_CHECK(result == 0, "DoCalibration result %d", result);
        FUZZ_CHECK(calibrationCodes.count(code) == 1, "DoCalibration failed with %u", code);
    }
}

// StartScan, ReadScan to the end, StopScan: every call ends, the session
// closes, the buffers and the reader are gone; a failure has a code.
void wholeScan() {
    const uint32_t total = uint32_t{shared().scan.outBytesPerLine} * shared().scan.outLines;
    process().lastError = 0;
    bool failed = StartScan() != 1;
    if (!failed) {
        std::vector<uint8_t> image(total);
        for (uint32_t at = 0; at < total && !failed;) {
            const uint32_t piece = std::min<uint32_t>(7000, total - at);
            failed = ReadScan(0, image.data() + at, piece) != 1;
            at += piece;
        }
        const uint32_t code = process().lastError;
        failed = StopScan() != 1 || failed;
        if (code != 0) process().lastError = code;
    }
    const uint32_t code = process().lastError;
    FUZZ_CHECK(!failed || (code != 0 && code != ERR_BUSY), "a failed scan with lastError %u", code);
    FUZZ_CHECK(failed || code == 0, "a scan that succeeded with lastError %u", code);
    FUZZ_CHECK(shared().busyCount == 0 && shared().scanCount == 0 && process().sessionOpen == 0,
               "after the scan: busy %d, scans %d, session %u", shared().busyCount, shared().scanCount,
               process().sessionOpen);
    FUZZ_CHECK(shared().scan.ringBuffer == nullptr && shared().reader.readerThread == nullptr,
               "the scan's ring or reader outlived StopScan");
}

// Grey at 100 dpi, one square inch: the reply stream goes on into its setup
// (and its scan, which calibrates on the spot).
void setUpScan(bool scan) {
    ScanParameters request;
    ResetScanner(&request);
    request.scanFlags = 0;
    request.left = 300;
    request.top = 300;
    request.width = 300;
    request.height = 300;
    request.pixelsPerLine = 100;
    request.lineCount = 100;
    request.imageMode = 2;
    request.bitsPerPixel = 8;
    process().lastError = 0;
    int32_t result = SetScanParameter(&request);
    const uint32_t code = process().lastError;
    FUZZ_CHECK(shared().busyCount == 0, "busyCount %d after the setup", shared().busyCount);
    if (result == 1) {
        FUZZ_CHECK(code == 0, "setup success with lastError %u", code);
        FUZZ_CHECK(shared().scanCount == 1 && process().sessionOpen == 1, "no session after the setup");
        if (scan) {
            wholeScan();
        } else {
            // Without a scan started its stop may fail (the code is not
            // kept); the session closes all the same.
            StopScan();
            FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "StopScan left the session");
        }
    } else {
        FUZZ_CHECK(setupCodes.count(code) == 1, "SetScanParameter failed with %u", code);
        FUZZ_CHECK(shared().scanCount == 0 && process().sessionOpen == 0, "session left after a failed setup");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    directory = new testing_support::TempDir;
    setenv("DO418Z_DEVICE_DIR", directory->path.c_str(), 1);
    device = new sim::ScriptedDevice;
    server = new sim::ProtocolServer;
    installHooks();
    std::string error;
    FUZZ_CHECK(sim::serverStart(*server, directory->path, 0, sim::scriptedDeviceOps(*device), nullptr, &error),
               "%s", error.c_str());
    // Every tick read advances 50 ms: a 25000 ms wait is 500 polls.
    setTickSource(&fiftyMsTicks, nullptr);
    FUZZ_CHECK(processAttach(), "attach failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const uint8_t options = data[0];
    const uint64_t failAt = data[1] | data[2] << 8;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        std::fill(std::begin(device->registers), std::end(device->registers), 0);
        device->registers[REG_STATUS] = (options & 4) ? 0 : STATUS_HOME;
        device->registers[REG_INIT_MARKER] = (options & 1) ? INIT_MARKER_BIT : 0;
        device->statusPort = (options & 8) ? 0 : PORT_STATUS_READY;
        replies.stream.assign(data + 3, data + size);
        replies.next = 0;
    }
    shared().initCount = (options & 2) ? 1 : 0;
    // No record left from an earlier input: each run starts uncalibrated.
    shared().calibrationArea[0].calibratedCode = 0;
    shared().calibrationArea[1].calibratedCode = 0;
    process().lastError = 0;
    server->faults.failRequest = failAt ? server->requestCount.load() + failAt : 0;

    int32_t result = InitializeScanner();

    const uint32_t code = process().lastError;
    FUZZ_CHECK(shared().busyCount == 0, "busyCount %d", shared().busyCount);
    FUZZ_CHECK(shared().scanCount == 0, "scanCount %d", shared().scanCount);
    if (result == 1) {
        FUZZ_CHECK(code == 0, "success with lastError %u", code);
        FUZZ_CHECK(shared().initCount >= 1, "success without an initialisation");
        if (options & 32) calibrate();
        if (options & 16) setUpScan((options & 64) != 0);
    } else {
        FUZZ_CHECK(result == 0, "result %d", result);
        FUZZ_CHECK(initialiseCodes.count(code) == 1, "InitializeScanner failed with %u", code);
    }
    server->faults.failRequest = 0;
    return 0;
}
