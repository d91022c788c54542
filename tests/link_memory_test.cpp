// On-board memory and FIFO access against a scripted device over the real
// socket: the window register sequences, table expansion, upload and
// verification, the memory test's order, allocation failures, and the FIFO
// fill-level rule with its 25000 ms limit in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "do418z.h"
#include "link/bridge.h"
#include "link/onboard_memory.h"
#include "platform/linux/device_socket.h"
#include "platform/host_memory.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/request_text.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;

namespace {

// Owns the scripted device, its request trace and the protocol server that serves them. The
// destructor stops the server only if serverStart succeeded. It does so in its body, before the
// device and the trace that the server was handed are destroyed.
struct Endpoint {
    sim::ScriptedDevice device;
    sim::Trace trace;
    sim::ProtocolServer server;
    bool started = false;
    ~Endpoint() {
        if (started) sim::serverStop(server);
    }
};


// Multiplication binds tighter than ^, so this is offset ^ (offset>>8)*37 ^ (offset>>16)*101,
// truncated to a byte. Offset 1 gives 0x01 and offset 0x100 gives 0x100 ^ 0x25, so 0x25. The
// pattern therefore does not repeat every 256 bytes, and data landing at a shifted offset shows up
// as a mismatch.
uint8_t patternByte(uint64_t offset) {
    return static_cast<uint8_t>(offset ^ (offset >> 8) * 37 ^ (offset >> 16) * 101);
}

struct MemoryTest : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    // Declared after dir and scope, so it is destroyed first: the server stops while the device
    // directory scope and the temporary directory still exist.
    std::unique_ptr<Endpoint> endpoint = std::make_unique<Endpoint>();

    void SetUp() override {
        std::string error;
        // The server records every request into the trace, which requests(), memoryAccesses() and
        // chunkReads() later read. openDevice is only attempted once the server is running.
        endpoint->started = sim::serverStart(endpoint->server, dir.path, 0,
                                             sim::scriptedDeviceOps(endpoint->device), &endpoint->trace, &error);
        ASSERT_TRUE(endpoint->started) << error;
        ASSERT_TRUE(openDevice());
    }
    void TearDown() override {
        closeDevice();
        // Resets the allocation fault injector so that a countdown left armed by a failing test
        // cannot reach the next test.
        setAllocFailureCountdown(0);
    }

    sim::ScriptedDevice &device() { return endpoint->device; }
    void clearTrace() { sim::traceClear(endpoint->trace); }
    void failRequestFromNow(uint64_t n) {
        // The failure is stored as an absolute request number, so n counts from the next request.
        // With n = 4 the fourth request issued after this call fails, as
        // AFailedWindowRegisterStopsBeforeTheStream shows with its fourth request marked failed.
        endpoint->server.faults.failRequest = endpoint->server.requestCount.load() + n;
    }
    // Unlike memoryAccesses, this keeps failed requests, which describeRequest renders with a
    // trailing "failed".
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (auto &event : sim::traceSnapshot(endpoint->trace))
            if (event.kind == sim::TraceKind::Request) out.push_back(testing_support::describeRequest(event));
        return out;
    }
    // The memory transfers in request order, as "W<select>" / "R<select>",
    // where select is the last value written to register 3.
    std::vector<std::string> memoryAccesses() {
        std::vector<std::string> out;
        // selected tracks the register chosen by the last successful select request, and
        // bankSelect the last value written while the bank register was selected. Both start at
        // -1, so a transfer before any bank write appears as "W-1" or "R-1".
        int selected = -1, bankSelect = -1;
        for (auto &event : sim::traceSnapshot(endpoint->trace)) {
            // Failed requests are skipped, so a rejected register write does not change the
            // recorded selection.
            if (event.kind != sim::TraceKind::Request || event.status != 1) continue;
            uint8_t byte = event.bytes.empty() ? 0 : event.bytes[0];
            if (event.op == DEVICE_OP_SEND && event.code == REQ_SELECT_REGISTER) selected = byte;
            if (event.op == DEVICE_OP_SEND && event.code == REQ_WRITE_REGISTER && selected == REG_MEMORY_BANK)
                bankSelect = byte;
            if (event.op == DEVICE_OP_WRITE) out.push_back("W" + std::to_string(bankSelect));
            if (event.op == DEVICE_OP_READ) out.push_back("R" + std::to_string(bankSelect));
        }
        return out;
    }
    void setMemoryReadHook(std::function<void(uint8_t, uint16_t, uint8_t *, uint32_t)> hook) {
        // Taken under the device lock because the server thread runs the hook while serving reads.
        std::lock_guard<std::mutex> guard(device().lock);
        device().memoryReadHook = std::move(hook);
    }
};

// Builds the expected request text for one transfer. Registers 3, 4 and 5 are each selected, then
// written with the bank select, the address high byte and the low byte. Register 6 is then
// selected, and the transfer is set up and streamed with the same length in the given direction.
std::vector<std::string> windowThenStream(uint8_t bankSelect, uint8_t high, uint8_t low, const char *direction,
                                          uint32_t length) {
    char text[32];
    std::vector<std::string> out;
    for (auto [reg, value] : {std::pair<int, int>{3, bankSelect}, {4, high}, {5, low}}) {
        std::snprintf(text, sizeof text, "send 83 [%02x]", reg);
        out.push_back(text);
        std::snprintf(text, sizeof text, "send 85 [%02x]", value);
        out.push_back(text);
    }
    out.push_back("send 83 [06]");
    out.push_back(std::string("setup ") + direction + " mode 80 " + std::to_string(length));
    out.push_back(std::string(direction) + " " + std::to_string(length));
    return out;
}

TEST_F(MemoryTest, WindowRegistersAndTheDataLandWhereAddressed) {
    struct Case {
        const char *name;
        std::function<int(uint8_t *)> run;  // 16 bytes out or in
        std::vector<std::string> expected;
        int memory;      // the device memory the bytes land in or come from
        uint16_t offset;
        bool isRead;
    };
    // The expectations pin the mapping. Bank b from 0 to 2 gives select 2b, and banks past 2
    // become bank 1 (5 and 9 give 2). The address keeps 13 bits, so 0xE0FF becomes 0x00FF. Reads
    // add 0x20 to the high byte: 0x12 becomes 0x32. Wide channel c gives select 2c+1, unclamped.
    // The device memory index equals the select value.
    const Case cases[] = {
        {"write bank 5 is bank 1", [](uint8_t *d) { return writeMemory(5, d, 16, 0); },
         windowThenStream(2, 0x00, 0x00, "write", 16), 2, 0, false},
        {"write bank 2 at 0x1234", [](uint8_t *d) { return writeMemory(2, d, 16, 0x1234); },
         windowThenStream(4, 0x12, 0x34, "write", 16), 4, 0x1234, false},
        {"write keeps 13 address bits", [](uint8_t *d) { return writeMemory(0, d, 16, 0xE0FF); },
         windowThenStream(0, 0x00, 0xFF, "write", 16), 0, 0x00FF, false},
        {"read bank 0 at 0x1234", [](uint8_t *d) { return readMemory(0, d, 16, 0x1234); },
         windowThenStream(0, 0x32, 0x34, "read", 16), 0, 0x1234, true},
        {"read bank 9 is bank 1", [](uint8_t *d) { return readMemory(9, d, 16, 0x0100); },
         windowThenStream(2, 0x21, 0x00, "read", 16), 2, 0x0100, true},
        {"wide channel 2", [](uint8_t *d) { return writeMemoryWide(2, d, 16); },
         windowThenStream(5, 0x00, 0x00, "write", 16), 5, 0, false},
        {"wide channel 0", [](uint8_t *d) { return writeMemoryWide(0, d, 16); },
         windowThenStream(1, 0x00, 0x00, "write", 16), 1, 0, false},
        // The scripted device takes select 7 as its memory 7 % 6.
        {"wide channel 3 is not clamped", [](uint8_t *d) { return writeMemoryWide(3, d, 16); },
         windowThenStream(7, 0x00, 0x00, "write", 16), 1, 0, false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        uint8_t bytes[16];
        // Each round gets its own bytes, 17 to 32 in round 1 and never 0. Stale data from an
        // earlier case, or a read that left the zeroed buffer untouched, therefore fails the
        // comparison.
        for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(round * 16 + i + 1);
        if (c.isRead) {
            std::lock_guard<std::mutex> guard(device().lock);
            // For reads the device memory is preloaded and the buffer starts zeroed; for writes
            // the buffer carries the bytes. Either way, both the device memory and the buffer must
            // end equal to bytes.
            for (int i = 0; i < 16; ++i) device().memory[c.memory][c.offset + i] = bytes[i];
        }
        uint8_t buffer[16] = {};
        if (!c.isRead) std::copy(bytes, bytes + 16, buffer);
        clearTrace();
        ASSERT_EQ(0, c.run(buffer));
        EXPECT_EQ(c.expected, requests());
        std::lock_guard<std::mutex> guard(device().lock);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(bytes[i], device().memory[c.memory][c.offset + i]) << "byte " << i;
            EXPECT_EQ(bytes[i], buffer[i]) << "byte " << i;
        }
    }
}

TEST_F(MemoryTest, AFailedWindowRegisterStopsBeforeTheStream) {
    uint8_t data[16] = {1, 2, 3};
    failRequestFromNow(4);  // the value of register 4
    clearTrace();
    // The failure returns ERR_DEVICE_IO after the fourth request, so neither register 5 nor the
    // stream is attempted.
    EXPECT_EQ(ERR_DEVICE_IO, writeMemory(1, data, 16, 0));
    EXPECT_EQ((std::vector<std::string>{"send 83 [03]", "send 85 [02]", "send 83 [04]", "send 85 [00] failed"}),
              requests());
}

TEST(ExpandTable, StepsTowardTheNextEntryTruncatingTowardTheFirst) {
    struct Case {
        uint8_t first, next;
        uint8_t expected[4];
    };
    // Each table entry becomes four image bytes: the entry, then steps a quarter, a half and three
    // quarters of the way to the next entry, truncated toward the entry. 10 then 20 gives 10, 12,
    // 15, 17, and 10 then 5 gives 10, 9, 8, 7. The last entry has no successor and is repeated
    // four times, which table[255] = 0xAB checks at image bytes 1020 to 1023.
    const Case cases[] = {
        {10, 20, {10, 12, 15, 17}},
        {10, 5, {10, 9, 8, 7}},
        {0, 255, {0, 63, 127, 191}},
        {255, 0, {255, 192, 128, 64}},
        {7, 7, {7, 7, 7, 7}},
        {1, 0, {1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.next));
        uint8_t table[256] = {};
        table[0] = c.first;
        table[1] = c.next;
        table[255] = 0xAB;
        uint8_t image[1024];
        expandTable(table, image);
        EXPECT_EQ((std::vector<uint8_t>(c.expected, c.expected + 4)), std::vector<uint8_t>(image, image + 4));
        EXPECT_EQ((std::vector<uint8_t>(4, 0xAB)), std::vector<uint8_t>(image + 1020, image + 1024));
    }

    uint8_t identity[256], image[1024];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    expandTable(identity, image);
    // With the identity table, consecutive entries differ by 1, so every quarter step truncates
    // back to the entry and byte i is i / 4.
    for (int i = 0; i < 1020; ++i) ASSERT_EQ(i / 4, image[i]) << "byte " << i;
    for (int i = 1020; i < 1024; ++i) ASSERT_EQ(255, image[i]) << "byte " << i;
}

TEST_F(MemoryTest, UploadTableToBank7GoesToBank1) {
    uint8_t table[256], image[1024];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(255 - i);
    expandTable(table, image);
    clearTrace();
    ASSERT_EQ(0, uploadTable(table, 7));
    // uploadTable writes the expansion once and reads it back once. Bank 7 maps to select 2 as in
    // the write cases, giving W2 then R2, and memory 2 ends holding the expansion.
    EXPECT_EQ((std::vector<std::string>{"W2", "R2"}), memoryAccesses());
    std::lock_guard<std::mutex> guard(device().lock);
    EXPECT_TRUE(std::equal(image, image + 1024, device().memory[2].begin()));
}

TEST_F(MemoryTest, VerifyFindsAChangedByteAnywhere) {
    uint8_t image[1024];
    for (int i = 0; i < 1024; ++i) image[i] = patternByte(i);
    ASSERT_EQ(0, writeMemory(0, image, 1024, 0));
    EXPECT_EQ(0, verifyMemory(0, image));
    for (uint32_t changed : {0u, 700u, 1023u}) {
        SCOPED_TRACE("byte " + std::to_string(changed));
        // The hook gets the address and count of each read, so it flips bit 0 of the chosen byte
        // in whichever chunk covers it, whatever chunk size verifyMemory uses. Bytes 0, 700 and
        // 1023 test the first, a middle and the last position.
        setMemoryReadHook([changed](uint8_t, uint16_t address, uint8_t *data, uint32_t count) {
            if (address <= changed && changed < address + count) data[changed - address] ^= 0x01;
        });
        EXPECT_EQ(ERR_MEMORY_VERIFY, verifyMemory(0, image));
    }
    setMemoryReadHook(nullptr);
    // With the hook removed verification passes again, so the mismatches came only from the
    // altered read data.
    EXPECT_EQ(0, verifyMemory(0, image));
}

TEST_F(MemoryTest, MemoryTestWritesEveryBankBeforeReadingAny) {
    uint8_t identity[256], image[1024];
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
    expandTable(identity, image);
    clearTrace();
    ASSERT_EQ(0, testMemory());
    // testMemory writes the expanded identity image to memories 0, 2 and 4, in that order, before
    // reading any of them back.
    EXPECT_EQ((std::vector<std::string>{"W0", "W2", "W4", "R0", "R2", "R4"}), memoryAccesses());
    std::lock_guard<std::mutex> guard(device().lock);
    for (int memory : {0, 2, 4})
        EXPECT_TRUE(std::equal(image, image + 1024, device().memory[memory].begin())) << "memory " << memory;
}

TEST_F(MemoryTest, MemoryTestStopsAtTheFirstBankThatDiffers) {
    for (uint8_t badMemory : {4, 0}) {
        SCOPED_TRACE("memory " + std::to_string(badMemory));
        setMemoryReadHook([badMemory](uint8_t memory, uint16_t, uint8_t *data, uint32_t count) {
            // Flips the top bit of the last byte of every read from the chosen memory.
            if (memory == badMemory && count > 0) data[count - 1] ^= 0x80;
        });
        clearTrace();
        EXPECT_EQ(ERR_MEMORY_VERIFY, testMemory());
        std::vector<std::string> expected{"W0", "W2", "W4", "R0"};
        // With memory 4 bad, all three reads happen before the failure. With memory 0 bad,
        // testMemory returns after the first read, so R2 and R4 never appear.
        if (badMemory == 4) expected.insert(expected.end(), {"R2", "R4"});
        EXPECT_EQ(expected, memoryAccesses());
    }
}

TEST_F(MemoryTest, AllocationFailuresReturn152AtEveryPoint) {
    // Fail the n-th allocation for n = 1, 2, ... until a run completes
    // without the fault firing; every run either succeeds or reports 152.
    // Leaks show up under the sanitizer build.
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i ^ 0x5A);
    uint8_t bank1Image[1024];
    for (int i = 0; i < 1024; ++i) bank1Image[i] = patternByte(i);
    ASSERT_EQ(0, writeMemory(1, bank1Image, 1024, 0));
    struct Operation {
        const char *name;
        std::function<int()> run;
    };
    const Operation operations[] = {
        {"verifyMemory", [&] { return verifyMemory(1, bank1Image); }},  // before testMemory rewrites bank 1
        {"uploadTable", [&] { return uploadTable(table, 0); }},
        {"testMemory", [] { return testMemory(); }},
    };
    for (const Operation &operation : operations) {
        SCOPED_TRACE(operation.name);
        int failures = 0;
        // setAllocFailureCountdown(n) arms a failure of the n-th allocation, and resetting it to 0
        // returns a count. A count below n means the fault never fired, so the run must succeed
        // and the search ends; otherwise the run must report ERR_NO_MEMORY. The cap of 20 stops a
        // search whose fault keeps firing.
        for (uint32_t n = 1;; ++n) {
            ASSERT_LT(n, 20u) << "the fault never stopped firing";
            setAllocFailureCountdown(n);
            int result = operation.run();
            uint32_t allocations = setAllocFailureCountdown(0);
            if (allocations < n) {
                EXPECT_EQ(0, result) << "n = " << n;
                break;
            }
            EXPECT_EQ(ERR_NO_MEMORY, result) << "n = " << n;
            ++failures;
        }
        // At least one run must have hit the fault, proving the operation allocates at all.
        EXPECT_GE(failures, 1);
    }
}

TEST_F(MemoryTest, UploadReportsTheFailedReadBackBufferAfterWriting) {
    uint8_t table[256] = {};
    table[255] = 9;
    setAllocFailureCountdown(2);  // the verification's buffer
    clearTrace();
    EXPECT_EQ(ERR_NO_MEMORY, uploadTable(table, 1));
    // The second allocation fails only after the table has been written, so the trace holds the
    // write to memory 2 for bank 1 and no read-back.
    EXPECT_EQ((std::vector<std::string>{"W2"}), memoryAccesses());
}

// FIFO draining.
struct FifoTest : MemoryTest {
    void SetUp() override {
        MemoryTest::SetUp();
        std::lock_guard<std::mutex> guard(device().lock);
        // FIFO bytes are patternByte of their position in the whole stream, so each buffer byte
        // checks both content and order across chunks.
        device().fifoData = [](uint64_t offset, uint8_t *data, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) data[i] = patternByte(offset + i);
        };
    }
    void setLevels(std::function<uint8_t(uint64_t)> levels) {
        std::lock_guard<std::mutex> guard(device().lock);
        device().fifoLevel = std::move(levels);
    }
    // Counts of the FIFO chunk reads, in order.
    std::vector<uint32_t> chunkReads() {
        std::vector<uint32_t> out;
        for (auto &event : sim::traceSnapshot(endpoint->trace))
            if (event.kind == sim::TraceKind::Request && event.op == DEVICE_OP_READ) out.push_back(event.code);
        return out;
    }
};

TEST_F(FifoTest, ALevelOfNAllowsNMinusOneUnits) {
    setLevels([](uint64_t) { return uint8_t{3}; });
    // A level of 3 allows 2 units of 1024 bytes, so 5000 bytes come as 2048, 2048 and the
    // remaining 904. The extra 0xEE byte past the requested length must stay untouched.
    std::vector<uint8_t> buffer(5000 + 1, 0xEE);
    clearTrace();
    ASSERT_EQ(0, drainFifo(buffer.data(), 5000));
    EXPECT_EQ((std::vector<uint32_t>{2048, 2048, 904}), chunkReads());
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(patternByte(i), buffer[i]) << "byte " << i;
    EXPECT_EQ(0xEE, buffer[5000]);
}

TEST_F(FifoTest, LevelsZeroAndOneAreNotRead) {
    // 0, 1, 0, 1, then 4 from the fifth read on.
    setLevels([](uint64_t index) { return uint8_t(index < 4 ? index % 2 : 4); });
    std::vector<uint8_t> buffer(3072);
    clearTrace();
    ASSERT_EQ(0, drainFifo(buffer.data(), 3072));
    // Levels 0 and 1 lead to no read. The fifth level read gives 4, that is 3 units or 3072 bytes,
    // taken in one chunk. No further level read follows once the length is met, hence five level
    // reads in all.
    EXPECT_EQ((std::vector<uint32_t>{3072}), chunkReads());
    std::lock_guard<std::mutex> guard(device().lock);
    EXPECT_EQ(5u, device().fifoLevelReads);
}

TEST_F(FifoTest, LargeLevelsAreReadInBulkChunks) {
    setLevels([](uint64_t) { return uint8_t{255}; });
    std::vector<uint8_t> buffer(300000);
    clearTrace();
    ASSERT_EQ(0, drainFifo(buffer.data(), static_cast<uint32_t>(buffer.size())));
    // 254 units = 260096 bytes: four full bulk chunks and 14336; then the rest.
    EXPECT_EQ((std::vector<uint32_t>{61440, 61440, 61440, 61440, 14336, 39904}), chunkReads());
    // After the 260096 bytes, 39904 remain, fewer than one bulk chunk, so they arrive in a single
    // read at the next level of 255.
    for (uint32_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(patternByte(i), buffer[i]) << "byte " << i;
}

TEST_F(FifoTest, ZeroLengthTouchesNothing) {
    clearTrace();
    // A zero length returns 0 before any request, not even a level read, so a null buffer is never
    // touched.
    EXPECT_EQ(0, drainFifo(nullptr, 0));
    EXPECT_TRUE(requests().empty());
}

TEST_F(FifoTest, AFailedLevelReadIsPassedUp) {
    setLevels([](uint64_t) { return uint8_t{3}; });
    uint8_t buffer[100];
    failRequestFromNow(2);  // the level read itself
    // The failed level read comes back as ERR_DEVICE_IO, not as a timeout or success.
    EXPECT_EQ(ERR_DEVICE_IO, drainFifo(buffer, sizeof buffer));
}

TEST_F(FifoTest, TimesOutJustPast25000MsWithoutData) {
    VirtualClock clock;
    clock.step = 10;  // ticks land on every multiple of 10, 25000 included
    // Level 1 on every read means no unit ever becomes available.
    setLevels([](uint64_t) { return uint8_t{1}; });
    uint32_t start = clock.now;
    uint8_t buffer[64];
    EXPECT_EQ(ERR_DATA_TIMEOUT, drainFifo(buffer, sizeof buffer));
    // The test takes the clock minus one step as the last tick. It must lie more than the limit
    // past the start, but at most one step beyond it: with steps of 10 and the 25000 ms limit,
    // exactly 25010 ms.
    uint32_t lastTick = clock.now - clock.step;
    EXPECT_GT(lastTick - start, DEVICE_WAIT_LIMIT_MS);
    EXPECT_LE(lastTick - start, DEVICE_WAIT_LIMIT_MS + clock.step);
    EXPECT_TRUE(chunkReads().empty());
}

TEST_F(FifoTest, TheLimitCountsFromTheLastData) {
    VirtualClock clock;
    clock.step = 10;
    uint32_t start = clock.now;
    uint32_t dataAt = 0;
    // Level 1 until 20000 ms have passed, one delivery of two units, then 1
    // again. The handler runs while the library waits for its reply.
    setLevels([&clock, start, &dataAt](uint64_t) {
        // dataAt stays 0 until the first level read at or after 20000 ms. That read records the
        // time and returns 3 once; every other read returns 1, so exactly one delivery of 2048
        // bytes happens.
        if (dataAt == 0 && clock.now - start >= 20000) {
            dataAt = clock.now;
            return uint8_t{3};
        }
        return uint8_t{1};
    });
    std::vector<uint8_t> buffer(10000, 0xEE);
    EXPECT_EQ(ERR_DATA_TIMEOUT, drainFifo(buffer.data(), static_cast<uint32_t>(buffer.size())));
    uint32_t lastTick = clock.now - clock.step;
    ASSERT_NE(0u, dataAt);
    EXPECT_GT(lastTick - dataAt, DEVICE_WAIT_LIMIT_MS);
    // The timeout counts from the delivery, not from the start: the last tick lies more than the
    // limit after dataAt, about 45000 ms after the start, with two steps of slack.
    EXPECT_LE(lastTick - dataAt, DEVICE_WAIT_LIMIT_MS + 2 * clock.step);
    EXPECT_EQ((std::vector<uint32_t>{2048}), chunkReads());
    // What was read stays; the rest of the buffer is untouched.
    for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(patternByte(i), buffer[i]) << "byte " << i;
    for (uint32_t i = 2048; i < buffer.size(); ++i) ASSERT_EQ(0xEE, buffer[i]) << "byte " << i;
}

}  // namespace
