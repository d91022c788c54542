// The virtual scanner in process form: the chip model behind the protocol
// server, its device clock, the bus rate, and the control interface that
// tests, the daemon and the front end use.
#include "sim/virtual_scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/chip_model.h"
#include "sim/document.h"
#include "sim/protocol_server.h"
#include "sim/scene.h"

namespace sim {

struct VirtualScanner {
    VirtualScannerOptions options;
    std::string directory;
    bool ownDirectory = false;
    Trace trace;
    Scene scene;
    std::mutex lock;  // the chip: server thread, refill thread and control calls
    Chip chip;
    ProtocolServer server;
    std::chrono::steady_clock::time_point started;
    // The refill thread brings the chip up to the present after a FIFO read,
    // while the reply is on its way, so the lines due into the room the read
    // made are ready when the next request comes. Under `lock`.
    std::condition_variable refillWanted;
    bool refillPending = false;
    bool refillStop = false;
    std::thread refill;
};

namespace {

uint64_t deviceNow(VirtualScanner &s) {
    if (s.options.deviceClock) return s.options.deviceClock(s.options.deviceClockContext);
    auto elapsed = std::chrono::steady_clock::now() - s.started;
    uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    return us * s.options.speedFactor;
}

// The chip, brought up to the present, under the lock.
struct ChipAccess {
    std::lock_guard<std::mutex> guard;
    Chip &chip;
    explicit ChipAccess(VirtualScanner &s) : guard(s.lock), chip(s.chip) { chipUpdate(chip, deviceNow(s)); }
};

bool onSend(void *context, uint32_t, uint8_t code, uint8_t value) {
    ChipAccess access(*static_cast<VirtualScanner *>(context));
    return chipSend(access.chip, code, value);
}

bool onReceive(void *context, uint32_t, uint8_t code, uint8_t *value) {
    ChipAccess access(*static_cast<VirtualScanner *>(context));
    return chipReceive(access.chip, code, value);
}

bool onBulkWrite(void *context, uint32_t, const uint8_t *data, uint32_t count) {
    ChipAccess access(*static_cast<VirtualScanner *>(context));
    return chipStreamWrite(access.chip, data, count);
}

bool onBulkRead(void *context, uint32_t, uint8_t *data, uint32_t count) {
    auto &s = *static_cast<VirtualScanner *>(context);
    uint32_t rate;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        rate = s.chip.faults.busRate ? s.chip.faults.busRate : s.options.busRate;
    }
    // The bus moves `rate` bytes per millisecond of real time; the wait is
    // outside the lock so the control interface stays responsive.
    if (rate) std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(count) * 1000 / rate));
    bool done;
    bool refill;
    {
        ChipAccess access(s);
        done = chipStreamRead(access.chip, data, count);
        // Only a running scan has lines to make ahead; waking the refill
        // thread for a memory or register stream would cost a thread switch
        // per request and gain nothing.
        refill = access.chip.scanning;
        s.refillPending = s.refillPending || refill;
    }
    if (refill) s.refillWanted.notify_one();
    return done;
}

// Does what the next request would do first: chipUpdate at the present
// device time, which never starts a line before it is due. Lines and noise
// depend on line numbers only, so the bytes are the same whoever makes them.
void refillLoop(VirtualScanner *s) {
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        s->refillWanted.wait(guard, [s] { return s->refillPending || s->refillStop; });
        if (s->refillStop) return;
        s->refillPending = false;
        chipUpdate(s->chip, deviceNow(*s));
    }
}

void stopRefill(VirtualScanner &s) {
    if (!s.refill.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.refillStop = true;
    }
    s.refillWanted.notify_one();
    s.refill.join();
}

bool makePrivateDirectory(std::string *path, std::string *error) {
    char pattern[] = "/tmp/do418z-sim-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made) {
        if (error) *error = "cannot create a private device directory under /tmp";
        return false;
    }
    *path = made;
    return true;
}

}  // namespace

VirtualScanner *startVirtualScanner(const VirtualScannerOptions &options, std::string *error) {
    auto *s = new VirtualScanner;
    s->options = options;
    s->options.speedFactor = std::clamp<uint32_t>(options.speedFactor, 1, MAX_SPEED_FACTOR);
    s->started = std::chrono::steady_clock::now();

    DocumentImage document;
    uint32_t documentDpi = options.documentDpi;
    if (!options.documentPath.empty()) {
        std::string why;
        if (!loadDocument(options.documentPath, &document, &why)) {
            if (error) {
                *error = why.find(options.documentPath) == std::string::npos
                             ? "document " + options.documentPath + ": " + why
                             : why;
            }
            delete s;
            return nullptr;
        }
        if (!documentPlacementDpi(document, options.documentDpi, &documentDpi, &why)) {
            if (error) *error = options.documentPath + ": " + why;
            delete s;
            return nullptr;
        }
    }
    sceneSetup(s->scene, std::move(document), documentDpi, GLASS_ORIGIN_Y);
    chipCreate(s->chip, &s->scene, &s->trace, options.seed, options.noiseless);
    s->chip.nowUs = deviceNow(*s);

    if (options.directory.empty()) {
        if (!makePrivateDirectory(&s->directory, error)) {
            delete s;
            return nullptr;
        }
        s->ownDirectory = true;
    } else {
        s->directory = options.directory;
    }
    DeviceOps ops{};
    ops.context = s;
    ops.send = onSend;
    ops.receive = onReceive;
    ops.bulkWrite = onBulkWrite;
    ops.bulkRead = onBulkRead;
    ops.connectionEvent = nullptr;
    s->refill = std::thread(refillLoop, s);
    s->server.tcpAddress = options.tcpAddress;
    if (!serverStart(s->server, s->directory, options.instance, ops, &s->trace, error)) {
        stopRefill(*s);
        if (s->ownDirectory) {
            std::error_code ignored;
            std::filesystem::remove_all(s->directory, ignored);
        }
        delete s;
        return nullptr;
    }
    return s;
}

void stopVirtualScanner(VirtualScanner *scanner) {
    std::string ignored;
    stopVirtualScannerChecked(scanner, &ignored);
}

bool stopVirtualScannerChecked(VirtualScanner *scanner, std::string *error) {
    if (!scanner) return true;
    serverStop(scanner->server);
    stopRefill(*scanner);
    bool traced = true;
    if (!scanner->options.traceFile.empty())
        traced = virtualWriteTrace(scanner, scanner->options.traceFile, error);
    if (scanner->ownDirectory) {
        std::error_code ignored;
        std::filesystem::remove_all(scanner->directory, ignored);
    }
    delete scanner;
    return traced;
}

const std::string &virtualScannerDirectory(VirtualScanner *scanner) { return scanner->directory; }

Trace &virtualScannerTrace(VirtualScanner *scanner) { return scanner->trace; }

uint16_t virtualScannerTcpPort(VirtualScanner *scanner) { return scanner->server.tcpPort; }

void virtualPowerCycle(VirtualScanner *scanner) {
    ChipAccess access(*scanner);
    chipNote(access.chip, "power cycle");
    chipPowerOn(access.chip);
}

void virtualSetButton(VirtualScanner *scanner, bool pressed) {
    ChipAccess access(*scanner);
    access.chip.button = pressed;
}

void virtualSetFaults(VirtualScanner *scanner, const ChipFaults &faults) {
    ChipAccess access(*scanner);
    access.chip.faults = faults;
    scanner->server.faults.failRequest = faults.failRequest;
    scanner->server.faults.dropAtRequest = faults.dropAtRequest;
    scanner->server.faults.stallAtRequest = faults.stallAtRequest;
}

uint8_t virtualRegister(VirtualScanner *scanner, uint8_t reg) {
    ChipAccess access(*scanner);
    return chipPeekRegister(access.chip, reg);
}

uint32_t virtualCarriageY(VirtualScanner *scanner) {
    ChipAccess access(*scanner);
    return access.chip.y;
}

bool virtualReadMemory(VirtualScanner *scanner, uint8_t select, uint16_t address, uint8_t *out,
                       uint32_t count) {
    if (!out && count) return false;
    ChipAccess access(*scanner);
    return chipPeekMemory(access.chip, select, address, out, count);
}

uint32_t virtualFifoFill(VirtualScanner *scanner) {
    ChipAccess access(*scanner);
    return access.chip.fifoFill;
}

uint64_t virtualRequestCount(VirtualScanner *scanner) {
    return scanner->server.requestCount.load();
}

uint64_t virtualLinesProduced(VirtualScanner *scanner) {
    ChipAccess access(*scanner);
    return access.chip.lineIndex;
}

uint32_t virtualGlassOriginY(VirtualScanner *scanner) { return scanner->scene.glassOriginY; }
uint32_t virtualDocumentDpi(VirtualScanner *scanner) { return scanner->scene.documentDpi; }

void virtualDropAtNextRequest(VirtualScanner *scanner) {
    scanner->server.faults.dropAtRequest = scanner->server.requestCount.load() + 1;
}

bool virtualWriteTrace(VirtualScanner *scanner, const std::string &path, std::string *error) {
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (!file) {
        if (error) *error = "cannot write the trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    int problem = 0;
    for (const TraceEvent &event : traceSnapshot(scanner->trace)) {
        std::string line = traceFormat(event);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
            problem = errno ? errno : EIO;
            break;
        }
    }
    if (std::fclose(file) != 0 && !problem) problem = errno ? errno : EIO;
    if (problem && error) *error = "cannot write the trace file " + path + ": " + std::strerror(problem);
    return problem == 0;
}

}  // namespace sim
