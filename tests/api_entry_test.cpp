// The entry discipline in one process: the two guards in virtual time (with
// the busy count released by another thread at a chosen tick), the result
// convention, the status calls, the entries that only return 1, and the
// button calls against a scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "do418z.h"
#include "link/bridge.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/device_hold.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;

namespace {

// Starts every test from a zeroed process-local state.
void resetState() {
    // Detaches before the shared block is zeroed, then replaces the process state wholesale.
    processDetach();
    std::memset(&shared(), 0, sizeof(SharedState));
    process() = ProcessState{};
}

// Virtual time in which another thread runs `action` when the clock is read
// for the value `start + delay` (start: the clock's value at construction);
// the reading thread waits until the action is done, so the order of events
// is fixed however the threads are scheduled.
struct ActionAtTick {
    // Supplies the ticks; read through ActionAtTick::read once installed.
    VirtualClock clock;
    // Clock value at construction; elapsed() counts from here.
    uint32_t start;
    // The single tick value at which the action runs; only an exact match fires.
    uint32_t triggerAt;
    // Set by the reading thread the first time triggerAt is seen; later reads of that value pass
    // through.
    bool fired = false;
    // Cleared by the destructor when the tick never came, so the helper exits without running the
    // action.
    bool run = true;
    // Signalled to wake the helper, either at the trigger tick or by the destructor.
    std::promise<void> reached;
    // Set by the helper after the action (or the skip), releasing the waiting reader.
    std::promise<void> done;
    std::thread helper;

    // Installs read as the tick source before starting the helper, which blocks until reached is
    // signalled.
    ActionAtTick(uint32_t delay, std::function<void()> action) : start(clock.now), triggerAt(clock.now + delay) {
        setTickSource(&ActionAtTick::read, this);
        helper = std::thread([this, action] {
            reached.get_future().wait();
            if (run) action();
            done.set_value();
        });
    }
    // If the tick never came, the helper is released with run false so join cannot hang; the tick
    // source is removed only after the helper is gone.
    ~ActionAtTick() {
        if (!fired) {
            run = false;
            reached.set_value();
        }
        helper.join();
        setTickSource(nullptr, nullptr);
    }
    // Runs on the thread calling the guard: it takes the next clock value and, on the trigger
    // value, hands control to the helper.
    static uint32_t read(void *context) {
        auto *self = static_cast<ActionAtTick *>(context);
        uint32_t value = VirtualClock::read(&self->clock);
        if (value == self->triggerAt && !self->fired) {
            self->fired = true;
            self->reached.set_value();
            // Blocking here until the action is done makes the guard see its effect on this very
            // read, whatever the scheduling.
            self->done.get_future().wait();
        }
        return value;
    }
    // Ticks read since construction, e.g. 101 when the release came at 100 and the guard passed on
    // the next read.
    uint32_t elapsed() const { return clock.now - start; }
};

class EntryGuard : public ::testing::Test {
protected:
    void SetUp() override { resetState(); }
    void TearDown() override { resetState(); }
};

// One waiting case: the guard, the busyCount it finds, the tick of the release, and the expected
// result.
struct GuardWait {
    const char *name;
    int (*guard)();
    int32_t busy;
    uint32_t releaseAfterMs;  // when another thread drops busyCount to 0
    int expected;
};

// The limit is exclusive: a release at 499 ticks lets the guard pass, one at 500 does not; for
// calibration even a count of 3 is waited for.
TEST_F(EntryGuard, WaitsForAnotherCallUpTo500ms) {
    const GuardWait cases[] = {
        {"device, released at 100 ms", &enterDeviceGuard, 1, 100, 0},
        {"device, released at 499 ms", &enterDeviceGuard, 1, 499, 0},
        {"device, released at 500 ms", &enterDeviceGuard, 1, 500, ERR_BUSY},
        {"device, released at 600 ms", &enterDeviceGuard, 1, 600, ERR_BUSY},
        {"calibration, busy 3 released at 100 ms", &enterCalibrationGuard, 3, 100, 0},
        {"calibration, busy 3 released at 499 ms", &enterCalibrationGuard, 3, 499, 0},
        {"calibration, busy 2 released at 500 ms", &enterCalibrationGuard, 2, 500, ERR_BUSY},
    };
    for (const GuardWait &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        // Set before the virtual clock exists, so the guard finds the device busy on its first
        // check.
        shared().busyCount = c.busy;
        int result;
        uint32_t elapsed;
        {
            // The helper thread writes the shared counter atomically, as a concurrent caller
            // releasing it would.
            ActionAtTick clock(c.releaseAfterMs, [] { std::atomic_ref<int32_t>(shared().busyCount).store(0); });
            // Called inside the block so the destructor joins the helper before the result is
            // examined.
            result = c.guard();
            elapsed = clock.elapsed();
        }
        EXPECT_EQ(result, c.expected);
        if (c.expected == 0) {
            // The release happens during read releaseAfterMs, so the guard can only notice it on
            // the following read.
            EXPECT_EQ(elapsed, c.releaseAfterMs + 1);  // passed at the first read after the release
            EXPECT_EQ(busyValue(), 1) << "passing raised busyCount for the caller";
            // Gives back the count the passing guard took, leaving the next case from 0.
            busyDecrement();
        } else {
            // A refusal comes at the wait limit, allowing one read of slack.
            EXPECT_GE(elapsed, ENTRY_WAIT_MS);
            EXPECT_LE(elapsed, ENTRY_WAIT_MS + 1);
        }
        EXPECT_EQ(scanValue(), 0);
        EXPECT_EQ(process().lastError, 0u) << "a guard only decides; the entry point reports";
    }
}

// Cases where waiting cannot help: two calls busy for the device guard, or any open session; the
// guard must refuse without reading the clock and without changing either counter.
TEST_F(EntryGuard, RefusesAtOnceWithoutReadingTheClock) {
    struct Case {
        const char *name;
        int (*guard)();
        int32_t busy, scan;
    } cases[] = {
        {"device, two calls busy", &enterDeviceGuard, 2, 0},
        {"device, a session", &enterDeviceGuard, 0, 1},
        {"device, a call in a session", &enterDeviceGuard, 1, 1},
        {"calibration, a session", &enterCalibrationGuard, 0, 1},
        {"calibration, a call in a session", &enterCalibrationGuard, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        VirtualClock clock;
        shared().busyCount = c.busy;
        shared().scanCount = c.scan;
        EXPECT_EQ(c.guard(), ERR_BUSY);
        EXPECT_EQ(clock.reads, 0u);
        EXPECT_EQ(busyValue(), c.busy) << "a refusal touches no counter";
        EXPECT_EQ(scanValue(), c.scan);
    }
}

// On an idle device every guard passes without touching the clock and leaves busyCount at exactly
// 1.
TEST_F(EntryGuard, PassingAnIdleDeviceRaisesBusyCountInTheSameStep) {
    VirtualClock clock;
    for (int (*guard)() : {&enterDeviceGuard, &enterCalibrationGuard, &enterIfIdle}) {
        EXPECT_EQ(guard(), 0);
        EXPECT_EQ(busyValue(), 1);
        EXPECT_EQ(scanValue(), 0);
        busyDecrement();
    }
    EXPECT_EQ(clock.reads, 0u);
    EXPECT_EQ(busyValue(), 0);
}

// Threads racing for an idle device: the check and the increment are one
// step, so never two of them are inside at once, and none is lost.
TEST_F(EntryGuard, EntryIsAtomic) {
    // Four threads, 5000 rounds each, contend for the idle device.
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 5000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> passes{0};
    auto racer = [&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Refused rounds are skipped; only winners enter.
            if (enterIfIdle() != 0) continue;
            // A previous value above 0 means another winner was inside at the same time.
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            passes.fetch_add(1);
            inside.fetch_sub(1);
            // Released only after leaving, so a second winner inside would be counted as an
            // overlap.
            busyDecrement();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back(racer);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Guards against a pass that proves nothing because every round was refused.
    EXPECT_GT(passes.load(), 0);
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(EntryGuard, RefusesWhenTheCallWaitedForLeavesASessionOpen) {
    // The call being waited for was a scan setup: it opens the session and
    // then releases busyCount. Passing now would put this call on the device
    // inside that session.
    for (int (*guard)() : {&enterDeviceGuard, &enterCalibrationGuard}) {
        resetState();
        shared().busyCount = 1;
        int result;
        {
            // Order matters: the session opens before busyCount drops, so when the guard sees
            // busyCount 0 it also sees the session.
            ActionAtTick clock(100, [] {
                scanIncrement();
                busyDecrement();
            });
            result = guard();
        }
        EXPECT_EQ(result, ERR_BUSY);
        EXPECT_EQ(busyValue(), 0);
        EXPECT_EQ(scanValue(), 1);
    }
}

// Two threads each raise both counters 20000 times and lower them again; a lost update from a
// non-interlocked change would leave a non-zero value.
TEST_F(EntryGuard, CountersAreInterlocked) {
    constexpr int ROUNDS = 20000;
    auto hammer = [] {
        for (int i = 0; i < ROUNDS; ++i) {
            busyIncrement();
            scanIncrement();
        }
        for (int i = 0; i < ROUNDS; ++i) {
            busyDecrement();
            scanDecrement();
        }
    };
    std::thread other(hammer);
    hammer();
    other.join();
    EXPECT_EQ(busyValue(), 0);
    EXPECT_EQ(scanValue(), 0);
}

// entryResult maps 0 to 1 without touching lastError and any code to 0 while storing that code;
// after resetState detaches, deviceAvailable reports ERR_DEVICE_IO.
TEST_F(EntryGuard, ResultConventionAndMissingDevice) {
    process().lastError = 7;
    EXPECT_EQ(entryResult(0), 1);
    EXPECT_EQ(process().lastError, 7u) << "success leaves an unread code alone";
    EXPECT_EQ(entryResult(ERR_HOME_TIMEOUT), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_HOME_TIMEOUT));
    EXPECT_EQ(deviceAvailable(), ERR_DEVICE_IO);
}

// ---- status calls ----

using StatusCall = int32_t (*)(uint8_t *, uint8_t *, uint8_t *, uint8_t *);
using StatusExCall = int32_t (*)(uint8_t *, uint8_t *, uint8_t *, uint32_t *);

class Status : public EntryGuard {};

// The narrow call gives only the low byte, so 0x100 reads as 0 and 0x1FF as 0xFF, while the Ex
// call gives the whole code; either call clears the code, so the next call reports 0.
TEST_F(Status, ReportsTheCodeOnceLowByteOrWhole) {
    struct Case {
        uint32_t code;
        uint8_t lowByte;
    } cases[] = {{ERR_HOME_TIMEOUT, 176}, {ERR_LAMP_ADJUST, 251}, {0x1FF, 0xFF}, {0x100, 0x00}, {0, 0}};
    for (const Case &c : cases) {
        for (StatusCall call : {&GetScannerStatus, &_GetScannerStatus}) {
            SCOPED_TRACE(c.code);
            process().lastError = c.code;
            uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
            EXPECT_EQ(call(&bytes[0], &bytes[1], &bytes[2], &bytes[3]), 1);
            EXPECT_EQ(bytes[0], 0);
            EXPECT_EQ(bytes[1], 0);
            EXPECT_EQ(bytes[2], 0);
            EXPECT_EQ(bytes[3], c.lowByte);
            EXPECT_EQ(process().lastError, 0u);
            bytes[3] = 0xAA;
            EXPECT_EQ(call(&bytes[0], &bytes[1], &bytes[2], &bytes[3]), 1);
            EXPECT_EQ(bytes[3], 0) << "a code is reported once";
        }
        for (StatusExCall call : {&GetScannerStatusEx, &_GetScannerStatusEx}) {
            SCOPED_TRACE(c.code);
            process().lastError = c.code;
            uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
            uint32_t error = 0xAAAAAAAA;
            EXPECT_EQ(call(&bytes[0], &bytes[1], &bytes[2], &error), 1);
            EXPECT_EQ(bytes[0], 0);
            EXPECT_EQ(bytes[1], 0);
            EXPECT_EQ(bytes[2], 0);
            EXPECT_EQ(error, c.code);
            error = 0xAAAAAAAA;
            EXPECT_EQ(call(&bytes[0], &bytes[1], &bytes[2], &error), 1);
            EXPECT_EQ(error, 0u);
        }
    }
}

// With no device attached, InitialButton fails and stores ERR_DEVICE_IO, which the next status
// call reports once.
TEST_F(Status, ReportsTheCodeOfAFailedCall) {
    ButtonSetup setup{};
    EXPECT_EQ(InitialButton(&setup), 0);  // no device in this process
    uint8_t a, b, c, error = 0;
    EXPECT_EQ(GetScannerStatus(&a, &b, &c, &error), 1);
    EXPECT_EQ(error, ERR_DEVICE_IO);
    EXPECT_EQ(GetScannerStatus(&a, &b, &c, &error), 1);
    EXPECT_EQ(error, 0);
}

// Every pointer position made null in turn, for both the narrow and wide calls and each twin; the
// stored code is replaced by ERR_BAD_PARAMETERS and no output is written.
TEST_F(Status, NullPointerIsRefusedAndNothingIsWritten) {
    for (int missing = 0; missing < 4; ++missing) {
        for (bool wide : {false, true}) {
            for (bool twin : {false, true}) {
                SCOPED_TRACE(testing::Message() << "missing " << missing << " wide " << wide << " twin " << twin);
                process().lastError = ERR_HOME_TIMEOUT;
                uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
                uint8_t narrow = 0xAA;
                uint32_t whole = 0xAAAAAAAA;
                uint8_t *p[3] = {&bytes[0], &bytes[1], &bytes[2]};
                // Position 3 is the error output, nulled below through out instead.
                if (missing < 3) p[missing] = nullptr;
                int32_t result;
                if (wide) {
                    uint32_t *out = missing == 3 ? nullptr : &whole;
                    result = twin ? _GetScannerStatusEx(p[0], p[1], p[2], out) : GetScannerStatusEx(p[0], p[1], p[2], out);
                } else {
                    uint8_t *out = missing == 3 ? nullptr : &narrow;
                    result = twin ? _GetScannerStatus(p[0], p[1], p[2], out) : GetScannerStatus(p[0], p[1], p[2], out);
                }
                EXPECT_EQ(result, 0);
                EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BAD_PARAMETERS));
                EXPECT_EQ(bytes[0], 0xAA);
                EXPECT_EQ(bytes[1], 0xAA);
                EXPECT_EQ(bytes[2], 0xAA);
                EXPECT_EQ(narrow, 0xAA);
                EXPECT_EQ(whole, 0xAAAAAAAAu);
            }
        }
    }
}

// ---- entries that only return 1 ----

TEST_F(Status, EntriesThatOnlyReturnOneChangeNothing) {
    struct NoArgument {
        const char *name;
        int32_t (*call)();
    } noArgument[] = {
        {"DoPaperFeed", &DoPaperFeed},         {"_DoPaperFeed", &_DoPaperFeed},
        {"ChooseScanner", &ChooseScanner},     {"InitializeDriver", &InitializeDriver},
        {"_InitializeDriver", &_InitializeDriver}, {"TerminateDriver", &TerminateDriver},
        {"_TerminateDriver", &_TerminateDriver}, {"GetEOPStatus", &GetEOPStatus},
        {"_GetEOPStatus", &_GetEOPStatus},     {"SlowDownScanSpeed", &SlowDownScanSpeed},
        {"_SlowDownScanSpeed", &_SlowDownScanSpeed}, {"SpeedUpScanSpeed", &SpeedUpScanSpeed},
        {"_SpeedUpScanSpeed", &_SpeedUpScanSpeed}, {"LampOn", &LampOn},
        {"_LampOn", &_LampOn},                 {"LampOff", &LampOff},
        {"_LampOff", &_LampOff},               {"ResetPushButton", &ResetPushButton},
        {"_ResetPushButton", &_ResetPushButton},
    };
    struct OneArgument {
        const char *name;
        int32_t (*call)(uint32_t);
    } oneArgument[] = {
        {"_ChooseScanner", &_ChooseScanner},
        {"SetSpeedMode", &SetSpeedMode},
        {"_SetSpeedMode", &_SetSpeedMode},
        {"SetPrintPortMode", &SetPrintPortMode},
        {"_SetPrintPortMode", &_SetPrintPortMode},
        {"FlatbedTransLightSwitch", &FlatbedTransLightSwitch},
        {"_FlatbedTransLightSwitch", &_FlatbedTransLightSwitch},
    };
    // The state each entry must leave exactly as set below: a pending code, a pending press, a
    // busy device and an open session.
    auto unchanged = [](const char *name) {
        EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_HOME_TIMEOUT)) << name;
        EXPECT_EQ(process().buttonPressed, 1u) << name;
        EXPECT_EQ(busyValue(), 2) << name;
        EXPECT_EQ(scanValue(), 1) << name;
    };
    // Even a busy device and a pending error or press do not matter to them.
    process().lastError = ERR_HOME_TIMEOUT;
    process().buttonPressed = 1;
    shared().busyCount = 2;
    shared().scanCount = 1;
    for (const NoArgument &entry : noArgument) {
        EXPECT_EQ(entry.call(), 1) << entry.name;
        unchanged(entry.name);
    }
    for (const OneArgument &entry : oneArgument) {
        // Zero, one and the largest value, so no argument changes the answer.
        for (uint32_t argument : {0u, 1u, 0xFFFFFFFFu}) EXPECT_EQ(entry.call(argument), 1) << entry.name;
        unchanged(entry.name);
    }
}

// ---- buttons ----

// A scripted device behind the socket in a private directory, this process
// attached to it, and virtual time for the wake-up's delays.
class Buttons : public ::testing::Test {
protected:
    // Declared first because scope is built from its path; members construct in declaration order.
    TempDir dir;
    // Points device lookup at the private directory for this test's lifetime.
    DeviceDirScope scope{dir.path};
    sim::ScriptedDevice device;
    sim::ProtocolServer server;
    VirtualClock clock;

    // The server must be serving before processAttach, which looks for the socket in the directory
    // set by scope.
    void SetUp() override {
        resetState();
        std::string error;
        ASSERT_TRUE(sim::serverStart(server, dir.path, 0, sim::scriptedDeviceOps(device), nullptr, &error)) << error;
        ASSERT_TRUE(processAttach());
        ASSERT_TRUE(process().attached);
    }
    // The process detaches before the server stops.
    void TearDown() override {
        resetState();
        sim::serverStop(server);
    }
    // Locked because the server thread reads the scripted device while answering.
    void setStatusPort(uint8_t value) {
        std::lock_guard<std::mutex> guard(device.lock);
        device.statusPort = value;
    }
    // Fails the n-th request from now on (1 = the next one).
    void failRequestIn(uint64_t n) { server.faults.failRequest = server.requestCount.load() + n; }
};

// Only bit 2 (0x04) counts: 0x44, 0x04 and 0xFF carry it and give 10 with a press recorded, 0x40
// and 0xFB do not.
TEST_F(Buttons, CheckSeesThePressOnStatusBit2) {
    struct Case {
        uint8_t status;
        uint16_t result;
        uint32_t pressed;
    } cases[] = {{0x44, 10, 1}, {0x04, 10, 1}, {0xFF, 10, 1}, {0x40, 0, 0}, {0xFB, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        process().buttonPressed = 0;
        setStatusPort(c.status);
        uint16_t result = 0xFFFF;
        EXPECT_EQ(CheckPushButton(&result), 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(process().buttonPressed, c.pressed);
        EXPECT_EQ(busyValue(), 0);
    }
    // The twin does the same.
    setStatusPort(0x44);
    process().buttonPressed = 0;
    uint16_t result = 0;
    EXPECT_EQ(_CheckPushButton(&result), 1);
    EXPECT_EQ(result, 10);
    EXPECT_EQ(process().buttonPressed, 1u);
}

// While counters are held busy the check answers 0 without sending any request, even though the
// status port shows a press.
TEST_F(Buttons, CheckLeavesABusyDeviceAloneAndHidesAFailedRead) {
    setStatusPort(0x44);
    struct Case {
        const char *name;
        int32_t busy, scan;
    } busyCases[] = {{"another call", 1, 0}, {"a scan session", 0, 1}};
    for (const Case &c : busyCases) {
        SCOPED_TRACE(c.name);
        testing_support::HeldCounters held(c.busy, c.scan);
        uint64_t requests = server.requestCount.load();
        uint16_t result = 0xFFFF;
        EXPECT_EQ(CheckPushButton(&result), 1);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(server.requestCount.load(), requests) << "the device is not touched";
        EXPECT_EQ(busyValue(), c.busy);
        EXPECT_EQ(scanValue(), c.scan);
        EXPECT_EQ(process().buttonPressed, 0u);
    }
    // The next request fails; the poll still returns 1, reports nothing and records no press.
    failRequestIn(1);
    uint16_t result = 0xFFFF;
    EXPECT_EQ(CheckPushButton(&result), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(process().lastError, 0u) << "a failed poll is not reported";
    EXPECT_EQ(process().buttonPressed, 0u);
    EXPECT_EQ(busyValue(), 0);
}

// A pending press ORs 0x81 into the first byte (0x02 gives 0x83, 0x7E gives 0xFF) and sets the
// second to 1; the press is consumed, so a second read leaves both bytes alone.
TEST_F(Buttons, ReadReportsAPressOnce) {
    struct Case {
        uint8_t first, second;
        uint8_t expectedFirst;
    } cases[] = {{0x00, 0x00, 0x81}, {0x02, 0x07, 0x83}, {0x81, 0x00, 0x81}, {0x7E, 0xFF, 0xFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        setStatusPort(0x44);
        uint16_t result = 0;
        ASSERT_EQ(CheckPushButton(&result), 1);
        ASSERT_EQ(result, 10);
        uint8_t bytes[2] = {c.first, c.second};
        EXPECT_EQ(ReadPushButton(bytes), 1);
        EXPECT_EQ(bytes[0], c.expectedFirst);
        EXPECT_EQ(bytes[1], 1);
        bytes[1] = 0x55;
        EXPECT_EQ(_ReadPushButton(bytes), 1);
        EXPECT_EQ(bytes[0], c.expectedFirst) << "a second read changes nothing";
        EXPECT_EQ(bytes[1], 0x55);
    }
    // No press pending: neither byte is written.
    uint8_t untouched[2] = {0x12, 0x34};
    EXPECT_EQ(ReadPushButton(untouched), 1);
    EXPECT_EQ(untouched[0], 0x12);
    EXPECT_EQ(untouched[1], 0x34);
}

TEST_F(Buttons, InitialButtonPreparesTheScannerAndClearsAPress) {
    {
        std::lock_guard<std::mutex> guard(device.lock);
        // Cleared so the 0x73 the bring-up writes to register 112 is visible afterwards.
        device.registers[112] = 0;
    }
    process().buttonPressed = 1;
    ButtonSetup setup;
    // Filled with 0xEE so each field the call sets is known to be written by it.
    std::memset(&setup, 0xEE, sizeof setup);
    EXPECT_EQ(InitialButton(&setup), 1);
    EXPECT_EQ(setup.value0, 3u);
    EXPECT_EQ(setup.value4, 1);
    EXPECT_EQ(setup.value6, 4);
    EXPECT_EQ(process().buttonPressed, 0u);
    EXPECT_EQ(busyValue(), 0);
    {
        std::lock_guard<std::mutex> guard(device.lock);
        EXPECT_EQ(device.registers[112], 0x73) << "the short bring-up ran";
        EXPECT_FALSE(device.portWrites[0].empty()) << "the wake-up key was sent";
    }
    std::memset(&setup, 0, sizeof setup);
    EXPECT_EQ(_InitialButton(&setup), 1);
    EXPECT_EQ(setup.value0, 3u);
}

// A busy device is refused with ERR_BUSY before any request is sent; the setup, the pending press
// and both counters stay as they were.
TEST_F(Buttons, InitialButtonRefusesABusyDevice) {
    struct Case {
        const char *name;
        int32_t busy, scan;
    } cases[] = {{"another call", 1, 0}, {"a scan session", 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::HeldCounters held(c.busy, c.scan);
        process().buttonPressed = 1;
        uint64_t requests = server.requestCount.load();
        ButtonSetup setup;
        std::memset(&setup, 0xEE, sizeof setup);
        EXPECT_EQ(InitialButton(&setup), 0);
        EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BUSY));
        EXPECT_EQ(server.requestCount.load(), requests);
        EXPECT_EQ(setup.value0, 0xEEEEEEEEu);
        EXPECT_EQ(process().buttonPressed, 1u);
        EXPECT_EQ(busyValue(), c.busy);
        EXPECT_EQ(scanValue(), c.scan);
    }
}

// Register 12 always reads back 0, so verifying it fails with ERR_REGISTER_VERIFY; value0 has
// already been cleared, value4 was never written, and the press is kept.
TEST_F(Buttons, InitialButtonReportsAShortBringUpMismatch) {
    device.readHook = [](uint8_t reg, uint8_t *value) {
        if (reg != 12) return false;
        *value = 0;  // never what was written
        return true;
    };
    process().buttonPressed = 1;
    ButtonSetup setup;
    std::memset(&setup, 0xEE, sizeof setup);
    EXPECT_EQ(InitialButton(&setup), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_REGISTER_VERIFY));
    EXPECT_EQ(setup.value0, 0u) << "cleared after the wake-up, before the bring-up";
    EXPECT_EQ(setup.value4, 0xEEEE);
    EXPECT_EQ(process().buttonPressed, 1u) << "a failed preparation keeps the press";
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(Buttons, InitialButtonUnderEveryFailedRequest) {
    // Fail the n-th request of the call for n = 1, 2, ... until one call runs
    // without the fault firing: every way out fails with 155 or succeeds,
    // and busyCount is back at 0 each time.
    bool completed = false;
    for (uint64_t n = 1; n < 200 && !completed; ++n) {
        SCOPED_TRACE(n);
        process().lastError = 0;
        failRequestIn(n);
        uint64_t before = server.requestCount.load();
        ButtonSetup setup{};
        int32_t result = InitialButton(&setup);
        // The fault fired if the call sent at least n requests after it was set.
        bool fired = server.requestCount.load() - before >= n;
        if (fired) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_DEVICE_IO));
            EXPECT_NE(setup.value0, 3u);
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(setup.value0, 3u);
            completed = true;
        }
        EXPECT_EQ(busyValue(), 0);
    }
    // Cleared so a request number set for this loop cannot fire in later requests.
    server.faults.failRequest = 0;
    EXPECT_TRUE(completed);
}

// Each null pointer is refused with ERR_BAD_PARAMETERS; none consumes the pending press or leaves
// busyCount raised.
TEST_F(Buttons, NullPointersAreRefused) {
    process().buttonPressed = 1;
    EXPECT_EQ(CheckPushButton(nullptr), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BAD_PARAMETERS));
    process().lastError = 0;
    EXPECT_EQ(InitialButton(nullptr), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BAD_PARAMETERS));
    process().lastError = 0;
    EXPECT_EQ(ReadPushButton(nullptr), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_BAD_PARAMETERS));
    EXPECT_EQ(process().buttonPressed, 1u) << "the press is still there to be read";
    EXPECT_EQ(busyValue(), 0);
}

TEST_F(Buttons, WithoutADeviceThereIsNoPressAndNoPreparation) {
    // Detached and pointed at an empty directory, so attaching finds no socket while the server
    // keeps running.
    processDetach();
    TempDir empty;
    DeviceDirScope none(empty.path);
    EXPECT_FALSE(processAttach());
    EXPECT_FALSE(process().attached);
    uint64_t requests = server.requestCount.load();
    uint16_t result = 0xFFFF;
    EXPECT_EQ(CheckPushButton(&result), 1);
    EXPECT_EQ(result, 0);
    ButtonSetup setup{};
    EXPECT_EQ(InitialButton(&setup), 0);
    EXPECT_EQ(process().lastError, static_cast<uint32_t>(ERR_DEVICE_IO));
    EXPECT_EQ(busyValue(), 0);
    // The unchanged request count shows neither call reached the running server.
    EXPECT_EQ(server.requestCount.load(), requests);
}

}  // namespace
