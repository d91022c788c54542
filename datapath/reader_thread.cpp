// The reader thread that moves the FIFO into the ring, the consumer's side
// of the ring (fetchRawLine), and the end-of-scan stop.
//
// Ring protocol. The ring has ringLines slots of rawBytesPerLine bytes; raw
// line k of the scan goes to slot k mod ringLines. Two totals decide who may
// go on, each written by one side only:
//   written  - raw lines completely in the ring (reader);
//   released - raw lines the consumer is done with (consumer). The line that
//              fetchRawLine handed out last stays the consumer's until its
//              next call, which releases it before asking for the next one.
// The reader may write line k while k < released + ringLines, so it never
// writes into a slot the consumer holds or has not read; the consumer may take
// line k while k < written. A full ring (written = released + ringLines) and
// an empty one (the consumer waits for line written) are therefore never
// confused, whatever the ring's size, one line included. writeLine and
// readLine in ConsumerState follow the same totals in their 1..ringLines form.
//
// Waiting. Each side changes its total, and every flag the other side waits
// on (dataStarted, scanDone, stopRequest, the reader's end), under the lock
// of one platform wake-up and then wakes it; each side checks what it waits
// for under that lock before it sleeps. So no wake-up is lost: the reader sleeps
// on a full ring until the consumer releases a line or a stop is asked for,
// and the consumer sleeps, in steps of at most 100 ms, until a line is written
// or the reader has ended.
#include "datapath/reader_thread.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "bringup/chip_commands.h"
#include "datapath/scan_data.h"
#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/thread.h"
#include "platform/tick_clock.h"
#include "setup/scan_setup.h"

namespace {

constexpr uint32_t FIFO_BLOCK_BYTES = 1024;
constexpr uint32_t FIFO_BYTES = 98304;   // the chip's FIFO, which sizes phase 2
constexpr uint32_t CONSUMER_STEP_MS = 100;
constexpr uint32_t START_STEP_MS = 200;
constexpr uint32_t PAUSE_STEP_MS = 100;

// The process-local side of a running scan's reader. Made by startReader and
// deleted by stopReader after the join, so nothing of it outlives the thread.
struct ReaderRecord {
    PlatformThread *thread = nullptr;
    PlatformWakeup *wakeup = nullptr;     // guards the changes the two sides wait on
    uint32_t owner = 0;                   // a forked child never joins its parent's thread
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> released{0};
    std::atomic<uint32_t> taken{0};       // consumer only; lines handed out
    std::atomic<int> result{0};
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> suspensions{0};
    bool reported = false;                // consumer only: a fetch returned the result
};

ReaderRecord *activeReader = nullptr;   // changed only by the session's thread

std::atomic_ref<uint32_t> sharedFlag(uint32_t &field) {
    return std::atomic_ref<uint32_t>(field);
}

bool stopRequested() {
    return sharedFlag(shared().reader.stopRequest).load() != 0;
}

// Holds the record's wake-up lock for a scope.
struct WakeupScope {
    explicit WakeupScope(ReaderRecord &record) : wakeup(record.wakeup) { wakeupLock(wakeup); }
    ~WakeupScope() { wakeupUnlock(wakeup); }
    WakeupScope(const WakeupScope &) = delete;
    WakeupScope &operator=(const WakeupScope &) = delete;
    PlatformWakeup *wakeup;
};

// Under the record's lock: sleeps until ready() holds or limitMs pass.
template <typename Ready>
bool waitLocked(ReaderRecord &record, uint32_t limitMs, Ready &ready) {
    return wakeupWait(record.wakeup, limitMs, [](void *context) { return (*static_cast<Ready *>(context))(); },
                      &ready);
}

// Runs change under the record's lock, then wakes every waiter.
template <typename Change>
void publish(ReaderRecord &record, Change change) {
    {
        WakeupScope scope(record);
        change();
    }
    wakeupAll(record.wakeup);
}

// ---- reader side ----

// Free slots the reader may fill from its next slot on, up to the end of
// the ring: 0 when the ring is full. Sleeps while it is full, until the
// consumer releases a line or a stop is asked for.
uint32_t nextAllowanceLines(ReaderRecord &record, uint32_t ringLines) {
    WakeupScope scope(record);
    for (;;) {
        const uint32_t written = record.written.load();
        const uint32_t free = record.released.load() + ringLines - written;
        if (free != 0) return std::min(free, ringLines - written % ringLines);
        if (stopRequested()) return 0;
        sharedFlag(shared().scan.readerSuspended).store(1);
        record.suspensions.fetch_add(1);
        auto roomOrStop = [&] {
            return record.released.load() + ringLines != record.written.load() || stopRequested();
        };
        waitLocked(record, WAIT_NO_LIMIT, roomOrStop);
        sharedFlag(shared().scan.readerSuspended).store(0);
    }
}

// The pause between the two phases of a long scan, ended early by a stop.
void pauseBetweenPhases(ReaderRecord &record, uint32_t pauseMs) {
    const uint32_t start = tickCount();
    while (tickCount() - start <= pauseMs) {
        WakeupScope scope(record);
        auto stop = [] { return stopRequested(); };
        if (waitLocked(record, PAUSE_STEP_MS, stop)) return;
    }
}

// Bytes of the last lines that a long scan reads after its pause: what is
// left of the FIFO after k raw lines, in whole KiB less 2 KiB, cut to whole
// lines (k = 3 in colour, one line of each plane).
uint32_t phaseTwoBytes(const ScanWorkingState &scan) {
    const uint32_t lineBytes = scan.rawBytesPerLine;
    const uint32_t k = scan.colourMode == COLOUR_MODE ? 3 : 1;
    if (lineBytes == 0 || k * lineBytes + 2048 >= FIFO_BYTES) return 0;
    uint32_t t = FIFO_BYTES - k * lineBytes;
    t = (t & ~(FIFO_BLOCK_BYTES - 1)) - 2048;
    return t / lineBytes * lineBytes;
}

int finishStopped() {
    if (sharedFlag(shared().scan.scanDone).load() == 0) {
        if (int error = endOfScanStop()) return error;
    }
    sharedFlag(shared().scan.scanDone).store(1);
    return 0;
}

int readerLoop(ReaderRecord &record) {
    const ScanWorkingState &scan = shared().scan;
    const uint32_t lineBytes = scan.rawBytesPerLine;
    const uint32_t ringLines = scan.ringLines;
    uint8_t *const ring = scan.ringBuffer;
    uint32_t bytesToRead = scan.rawBytesLeft;
    bool twoPhase = scan.longScan != 0;
    uint32_t carry = 0;
    uint8_t *writePtr = ring;
    uint32_t phase2Bytes = 0;
    if (twoPhase) {
        phase2Bytes = std::min(phaseTwoBytes(scan), bytesToRead);
        bytesToRead -= phase2Bytes;
    }
    uint32_t allowance = std::min(scan.ringBytes, bytesToRead);

    for (;;) {
        if (bytesToRead == 0 || stopRequested()) {
            // Stopped, or all read (the stop normally went out with the last
            // chunk; a long scan without a second phase sends it here).
            if (!twoPhase || stopRequested()) return finishStopped();
            bytesToRead = phase2Bytes;
            twoPhase = false;
            pauseBetweenPhases(record, scan.tailPauseMs);
            allowance = 0;   // computed below from the ring
        }
        uint32_t lastData = tickCount();
        while (allowance > 0 && !stopRequested()) {
            uint8_t level = 0;
            if (int error = readRegister(REG_FIFO_LEVEL, &level)) return error;
            if (level <= 1) {
                if (tickCount() - lastData > DEVICE_WAIT_LIMIT_MS) return ERR_DATA_TIMEOUT;
                continue;
            }
            const uint32_t chunk = std::min<uint32_t>((level - 1u) * FIFO_BLOCK_BYTES, allowance);
            if (int error = readRegisterStream(chunk, writePtr, REG_FIFO_DATA)) return error;
            writePtr += chunk;
            bytesToRead -= chunk;
            allowance -= chunk;
            const uint32_t total = carry + chunk;
            carry = total % lineBytes;
            publish(record, [&] {
                const uint32_t written = record.written.load() + total / lineBytes;
                record.written.store(written);
                // writeLine keeps 1..ringLines once a line is in: ringLines
                // stands for slot 0 of the next pass.
                if (written != 0)
                    std::atomic_ref<uint16_t>(consumer().writeLine)
                        .store(static_cast<uint16_t>((written - 1) % ringLines + 1));
                sharedFlag(shared().scan.dataStarted).store(1);
            });
            if ((bytesToRead == 0 || stopRequested()) && (!twoPhase || stopRequested())) {
                if (sharedFlag(shared().scan.scanDone).load() == 0) {
                    if (int error = endOfScanStop()) return error;
                    publish(record, [] { sharedFlag(shared().scan.scanDone).store(1); });
                }
                if (stopRequested()) return 0;
            }
            lastData = tickCount();
        }
        if (stopRequested()) continue;
        if (bytesToRead == 0) continue;
        // Every allowance ends on a line boundary, so the next chunk starts a slot.
        const uint32_t lines = nextAllowanceLines(record, ringLines);
        writePtr = ring + (record.written.load() % ringLines) * lineBytes;
        allowance = std::min(lines * lineBytes, bytesToRead);
    }
}

void readerMain(void *argument) {
    auto *record = static_cast<ReaderRecord *>(argument);
    const int result = readerLoop(*record);
    publish(*record, [&] {
        if (result != 0) {
            record->result.store(result);
            sharedFlag(shared().scan.scanDone).store(1);
        }
        record->ended.store(true);
    });
}

// Waits on the record for at most stepMs, or until ready() holds.
template <typename Ready>
bool waitStep(ReaderRecord &record, uint32_t stepMs, Ready ready) {
    WakeupScope scope(record);
    return waitLocked(record, stepMs, ready);
}

void deleteRecord(ReaderRecord *record) {
    if (record->wakeup != nullptr) wakeupDestroy(record->wakeup);
    delete record;
}

}  // namespace

ConsumerState &consumer() {
    static ConsumerState state{};
    return state;
}

bool readerRunning() {
    return activeReader != nullptr && activeReader->owner == currentProcessId();
}

uint32_t readerSuspensions() {
    return activeReader != nullptr ? activeReader->suspensions.load() : 0;
}

bool startReader() {
    if (activeReader != nullptr) return false;
    ScanWorkingState &scan = shared().scan;
    ConsumerState &state = consumer();
    state.planeIndex = 2;
    state.firstLine = true;
    state.writeLine = 0;
    state.readLine = 0;
    state.linePtr = nullptr;
    state.syncCursor = nullptr;
    scan.pendingBytes = 0;
    sharedFlag(scan.scanDone).store(0);
    sharedFlag(scan.readerSuspended).store(0);
    sharedFlag(scan.dataStarted).store(0);
    sharedFlag(shared().reader.stopRequest).store(0);

    auto *record = new (std::nothrow) ReaderRecord;
    if (record == nullptr) return false;
    record->owner = currentProcessId();
    record->wakeup = wakeupCreate();
    if (record->wakeup == nullptr) {
        deleteRecord(record);
        return false;
    }
    record->thread = threadStart(readerMain, record);
    if (record->thread == nullptr) {
        deleteRecord(record);
        return false;
    }
    activeReader = record;
    shared().reader.readerThread = record;
    shared().reader.readerThreadId = threadId(record->thread);
    return true;
}

void waitForFirstData(uint32_t start) {
    ReaderRecord *record = activeReader;
    if (record == nullptr) return;
    while (tickCount() - start <= DEVICE_WAIT_LIMIT_MS) {
        if (waitStep(*record, START_STEP_MS, [&] {
                return sharedFlag(shared().scan.dataStarted).load() != 0 || record->ended.load();
            })) {
            return;
        }
    }
}

int stopReader() {
    ReaderRecord *record = activeReader;
    if (record == nullptr) return 0;
    if (record->owner != currentProcessId()) {
        // The child of a fork has no such thread: forget the parent's record
        // (its memory is the parent's copy) without joining or freeing.
        activeReader = nullptr;
        return 0;
    }
    publish(*record, [] { sharedFlag(shared().reader.stopRequest).store(1); });
    // The reader looks at stopRequest between any two device requests and
    // wakes from its waits at once, so it normally ends within one request.
    // After 25000 ms it is joined all the same instead of being abandoned:
    // a request it is blocked in ends with the connection's reply timeout,
    // and a thread left running could write into freed buffers or talk to
    // the device in the middle of the next scan.
    const uint32_t start = tickCount();
    while (tickCount() - start <= DEVICE_WAIT_LIMIT_MS) {
        if (waitStep(*record, CONSUMER_STEP_MS, [&] { return record->ended.load(); })) break;
    }
    threadJoin(record->thread);
    record->thread = nullptr;
    const int result = record->reported ? 0 : record->result.load();
    activeReader = nullptr;
    shared().reader.readerThread = nullptr;
    shared().reader.readerThreadId = 0;
    deleteRecord(record);
    return result;
}

int endOfScanStop() {
    ScanWorkingState &scan = shared().scan;
    if (std::atomic_ref<uint32_t>(scan.scanDone).load() != 0) return 0;
    if (int error = writeRegister(REG_COMMAND, CMD_STOP)) return error;
    return parkAfterScan();
}

int fetchRawLine(uint8_t **line, uint32_t *length) {
    ReaderRecord *record = activeReader;
    if (line == nullptr || length == nullptr) return ERR_BAD_PARAMETERS;
    if (record == nullptr) return ERR_DATA_TIMEOUT;   // no scan running: no line will come
    const ScanWorkingState &scan = shared().scan;
    const uint32_t ringLines = scan.ringLines;
    ConsumerState &state = consumer();
    const uint32_t wanted = record->taken.load();
    if (wanted != 0) {
        // The line handed out last is given back: the reader may refill its slot.
        publish(*record, [&] {
            record->released.store(wanted);
            std::atomic_ref<uint16_t>(state.readLine).store(static_cast<uint16_t>((wanted - 1) % ringLines + 1));
        });
    }
    if (record->written.load() <= wanted) {
        const uint32_t start = tickCount();
        for (;;) {
            const bool ready = waitStep(*record, CONSUMER_STEP_MS, [&] {
                return record->written.load() > wanted || record->ended.load();
            });
            if (record->written.load() > wanted) break;
            if (ready && record->result.load() != 0) {
                record->reported = true;
                return record->result.load();
            }
            if (tickCount() - start > DEVICE_WAIT_LIMIT_MS) return ERR_DATA_TIMEOUT;
            // A reader that ended without failing has sent every line: what
            // is asked for now will never come, which the limit reports.
            if (ready) sleepMs(CONSUMER_STEP_MS);
        }
    }
    state.firstLine = false;
    record->taken.store(wanted + 1);
    *line = scan.ringBuffer + (wanted % ringLines) * scan.rawBytesPerLine;
    *length = scan.rawBytesPerLine;
    return 0;
}
