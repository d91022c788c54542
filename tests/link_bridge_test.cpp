// The bridge request channel against a scripted device over the real socket:
// finding the device instance, bulk chunking, register access under failed
// requests, the port handshake and wake-up key in virtual time, delayMs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "do418z.h"
#include "link/bridge.h"
#include "platform/linux/device_socket.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/request_text.h"
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;
using testing_support::VirtualClock;

namespace {

// A port write as the device saw it, with the virtual time it arrived at.
struct PortWrite {
    // The request code the port write arrived with, one of REQ_PORT_DATA, REQ_PORT_CONTROL or
    // REQ_PORT_AUX, since send records no other codes.
    uint8_t code;
    uint8_t value;
    // The virtual clock's now at the moment send saw the write, or 0 while no clock is set;
    // waitedBetween turns two of these into a certain minimum gap.
    uint32_t at;
};

// A scripted device behind a server, with a pass-through layer that keeps
// every bulk byte written and the virtual time of every port write.
struct Endpoint {
    // The scripted device that really answers; tests assert on its registers, status port and
    // per-port write lists.
    sim::ScriptedDevice device;
    // The server writes its trace here; requests() keeps only the Request events from it.
    sim::Trace trace;
    sim::ProtocolServer server;
    // The scripted device's own ops; each static hook below records what it needs and then
    // forwards to these, so the device answers as if it were served directly.
    sim::DeviceOps inner{};
    // Guards the appends to written and ports made from the server's callbacks.
    std::mutex lock;
    std::vector<uint8_t> written;
    std::vector<PortWrite> ports;
    VirtualClock *clock = nullptr;  // set before the requests that need times
    // Set only when serverStart succeeded, so the destructor stops only a server that is running.
    bool started = false;

    // Records the three port codes with the current clock reading, then forwards every send
    // unchanged and returns the inner result.
    static bool send(void *context, uint32_t connection, uint8_t code, uint8_t value) {
        auto *self = static_cast<Endpoint *>(context);
        if (code == REQ_PORT_DATA || code == REQ_PORT_CONTROL || code == REQ_PORT_AUX) {
            std::lock_guard<std::mutex> guard(self->lock);
            self->ports.push_back({code, value, self->clock ? self->clock->now : 0});
        }
        return self->inner.send(self->inner.context, connection, code, value);
    }
    static bool receive(void *context, uint32_t connection, uint8_t code, uint8_t *value) {
        auto *self = static_cast<Endpoint *>(context);
        return self->inner.receive(self->inner.context, connection, code, value);
    }
    // Appends the bytes before forwarding, so written holds every bulk write in arrival order
    // whatever the inner call returns.
    static bool bulkWrite(void *context, uint32_t connection, const uint8_t *data, uint32_t count) {
        auto *self = static_cast<Endpoint *>(context);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->written.insert(self->written.end(), data, data + count);
        }
        return self->inner.bulkWrite(self->inner.context, connection, data, count);
    }
    static bool bulkRead(void *context, uint32_t connection, uint8_t *data, uint32_t count) {
        auto *self = static_cast<Endpoint *>(context);
        return self->inner.bulkRead(self->inner.context, connection, data, count);
    }
    // The inner ops may leave this hook unset, so it is forwarded only when present.
    static void connectionEvent(void *context, uint32_t connection, bool opened) {
        auto *self = static_cast<Endpoint *>(context);
        if (self->inner.connectionEvent) self->inner.connectionEvent(self->inner.context, connection, opened);
    }

    // The inner ops must be built before the wrapper ops that forward to them; instance picks the
    // socket number the server listens under, which the OpenDevice tests set to 1 and 2.
    bool start(const std::string &directory, int instance) {
        inner = sim::scriptedDeviceOps(device);
        sim::DeviceOps ops{this, &send, &receive, &bulkWrite, &bulkRead, &connectionEvent};
        std::string error;
        started = sim::serverStart(server, directory, instance, ops, &trace, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }
    ~Endpoint() {
        if (started) sim::serverStop(server);
    }

    // Works on a snapshot of the trace and keeps only Request events, the kind describeRequest
    // turns into text such as "send 83 [20]".
    std::vector<sim::TraceEvent> requests() {
        std::vector<sim::TraceEvent> out;
        for (auto &event : sim::traceSnapshot(trace))
            if (event.kind == sim::TraceKind::Request) out.push_back(event);
        return out;
    }
    // Makes the n-th request from now answer status 0.
    void failRequestFromNow(uint64_t n) { server.faults.failRequest = server.requestCount.load() + n; }
};


// Tests compare this whole vector, so one extra, missing or reordered request fails them.
std::vector<std::string> describeAll(const std::vector<sim::TraceEvent> &events) {
    std::vector<std::string> out;
    for (auto &event : events) out.push_back(testing_support::describeRequest(event));
    return out;
}

// Bytes that differ between positions a chunk apart (an i & 0xFF pattern
// would repeat every 256 bytes and hide a misplaced chunk).
uint8_t patternByte(uint64_t offset) {
    // The multiply binds tighter than the xors, so offsets 0 and 256 give 0x00 and 0x25 (0x100 ^
    // 37 cut to a byte), and bytes a chunk apart differ too.
    return static_cast<uint8_t>(offset ^ (offset >> 8) * 37 ^ (offset >> 16) * 101);
}

// Write streams go through the memory data port, which takes any length.
constexpr uint8_t REG_STREAM_TEST = 6;

// Each test gets its own temporary device directory, one endpoint as instance 0 and an open
// device. Members are destroyed in reverse order, so the endpoint's server stops before the
// directory scope and the temporary directory go. TearDown closes the device before that.
struct LinkTest : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    std::unique_ptr<Endpoint> endpoint = std::make_unique<Endpoint>();

    void SetUp() override {
        ASSERT_TRUE(endpoint->start(dir.path, 0));
        ASSERT_TRUE(openDevice());
    }
    void TearDown() override { closeDevice(); }
};

// The value-initialised address keeps a zero after whatever copy writes, and copy stops one byte
// short of sun_path, so a longer path is cut rather than overrunning the field.
sockaddr_un socketAddress(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A bound socket file at `path`, listening (with `backlog`) or not.
// Non-blocking, so that accept tells at once whether anyone connected.
int bindSocketFile(const std::string &path, bool listening, int backlog = 4) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = socketAddress(path);
    // bind and listen are checked with EXPECT rather than ASSERT, so the descriptor still comes
    // back for the caller to close.
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
    if (listening) {
        EXPECT_EQ(0, listen(fd, backlog));
    }
    return fd;
}

TEST(OpenDevice, KeepsTheFirstInstanceThatAnswers) {
    // Instance 0 is missing, a stale socket file nobody listens on, or a
    // listener that takes no connection (its backlog is full).
    enum Instance0 { Missing, Stale, Stuck };
    for (Instance0 instance0 : {Missing, Stale, Stuck}) {
        SCOPED_TRACE(instance0 == Missing ? "no instance 0" : instance0 == Stale ? "stale instance 0" : "stuck instance 0");
        TempDir dir;
        DeviceDirScope scope(dir.path);
        // -1 marks descriptors this case did not open, so the cleanup at the end closes only what
        // the Stuck case made.
        int stuck = -1, filler = -1;
        if (instance0 == Stale) {
            // Binding creates the socket file and closing the socket leaves the file with no
            // listener behind it, so a connect to that path is refused.
            close(bindSocketFile(deviceSocketPath(dir.path, 0), false));
        }
        if (instance0 == Stuck) {
            // A backlog of 0 plus one pending connection from filler, never accepted, stands for
            // the listener whose backlog is full.
            stuck = bindSocketFile(deviceSocketPath(dir.path, 0), true, 0);
            filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address = socketAddress(deviceSocketPath(dir.path, 0));
            EXPECT_EQ(0, connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address));
            // A shorter reply timeout keeps the time spent on the stuck instance small; it is put
            // back at the end of each case because the connection settings outlast the test.
            deviceConnection().replyTimeoutMs = 200;
        }
        // Both instances run so the test can show the search stops at 1 and never reaches 2.
        Endpoint first, second;
        ASSERT_TRUE(first.start(dir.path, 1));
        ASSERT_TRUE(second.start(dir.path, 2));

        ASSERT_TRUE(openDevice());
        EXPECT_TRUE(deviceIsOpen());
        EXPECT_EQ(0, writeRegister(0x10, 0x5A));
        closeDevice();

        // A register write is two requests, the select and the value send, as
        // RegisterWriteStopsWhenTheSelectFails shows, so instance 1 received exactly the one
        // writeRegister.
        EXPECT_EQ(2u, first.server.requestCount.load());
        EXPECT_EQ(0x5A, first.device.registers[0x10]);
        EXPECT_EQ(0u, second.server.requestCount.load());
        deviceConnection().replyTimeoutMs = DEVICE_REPLY_TIMEOUT_MS;
        if (filler >= 0) close(filler);
        if (stuck >= 0) close(stuck);
    }
}

TEST(OpenDevice, FailsWhenNoInstanceListens) {
    TempDir dir;
    DeviceDirScope scope(dir.path);
    // Instance 127 lies outside 0..126 and must not be tried.
    int beyondRange = bindSocketFile(deviceSocketPath(dir.path, 127), true);
    EXPECT_FALSE(openDevice());
    EXPECT_FALSE(deviceIsOpen());
    // With no device open, a register write fails with ERR_DEVICE_IO.
    EXPECT_EQ(ERR_DEVICE_IO, writeRegister(0x10, 1));
    // The socket is non-blocking, so accept returns -1 at once when no connection is pending,
    // which shows instance 127 was never tried.
    EXPECT_LT(accept(beyondRange, nullptr, nullptr), 0) << "instance 127 was connected";
    close(beyondRange);
}

TEST(OpenDevice, CloseEndsTheConnection) {
    TempDir dir;
    DeviceDirScope scope(dir.path);
    Endpoint endpoint;
    ASSERT_TRUE(endpoint.start(dir.path, 0));
    ASSERT_TRUE(openDevice());
    EXPECT_TRUE(closeDevice());
    EXPECT_FALSE(deviceIsOpen());
    // The sentinel shows a read on a closed device leaves the out byte untouched; a request count
    // of 0 shows opening and closing sent no request to the device.
    uint8_t value = 0x11;
    EXPECT_EQ(ERR_DEVICE_IO, readRegister(2, &value));
    EXPECT_EQ(0x11, value);
    EXPECT_EQ(0u, endpoint.server.requestCount.load());
}

// The expected requests of a register stream of `length` bytes.
std::vector<std::string> expectedStream(uint8_t reg, uint32_t length, bool write) {
    // One select naming the register, then a setup line and a data line for each chunk. The
    // do-while yields one setup and one transfer of 0 even for a zero-length stream. For 61441
    // bytes: select, setup 61440, data 61440, setup 1, data 1.
    char select[32];
    std::snprintf(select, sizeof select, "send 83 [%02x]", reg);
    std::vector<std::string> out{select};
    uint32_t remaining = length;
    do {
        uint32_t count = remaining > BULK_CHUNK_BYTES ? BULK_CHUNK_BYTES : remaining;
        out.push_back(std::string("setup ") + (write ? "write" : "read") + " mode 80 " + std::to_string(count));
        out.push_back(std::string(write ? "write " : "read ") + std::to_string(count));
        remaining -= count;
    } while (remaining > 0);
    return out;
}

// The lengths are exactly one chunk, one byte over, two full chunks, zero and one byte.
TEST_F(LinkTest, StreamsMoveInChunksOfAtMost61440Bytes) {
    for (uint32_t length : {61440u, 61441u, 122880u, 0u, 1u}) {
        SCOPED_TRACE("length " + std::to_string(length));

        // The vector is one byte longer so data() is usable even when length is 0.
        std::vector<uint8_t> data(length + 1);
        for (uint32_t i = 0; i < length; ++i) data[i] = patternByte(i);
        sim::traceClear(endpoint->trace);
        endpoint->written.clear();
        ASSERT_EQ(0, writeRegisterStream(length, data.data(), REG_STREAM_TEST));
        EXPECT_EQ(expectedStream(REG_STREAM_TEST, length, true), describeAll(endpoint->requests()));
        // The four-iterator equal also requires written to hold exactly length bytes.
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + length, endpoint->written.begin(),
                               endpoint->written.end()));

        {
            // The device lock is held while fifoData is swapped, since the server side calls the
            // device under that lock.
            std::lock_guard<std::mutex> guard(endpoint->device.lock);
            endpoint->device.fifoBytesRead = 0;
            // fifoData receives the stream offset, so the pattern carries on across chunk
            // boundaries and a chunk landing at the wrong place shows up as wrong bytes.
            endpoint->device.fifoData = [](uint64_t offset, uint8_t *bytes, uint32_t count) {
                for (uint32_t i = 0; i < count; ++i) bytes[i] = patternByte(offset + i);
            };
        }
        // The one extra byte, preset to 0xEE, catches a read that writes past length.
        std::vector<uint8_t> buffer(length + 1, 0xEE);
        sim::traceClear(endpoint->trace);
        ASSERT_EQ(0, readRegisterStream(length, buffer.data(), 0));
        EXPECT_EQ(expectedStream(0, length, false), describeAll(endpoint->requests()));
        size_t wrong = 0;
        for (uint32_t i = 0; i < length; ++i) wrong += buffer[i] != patternByte(i);
        EXPECT_EQ(0u, wrong);
        EXPECT_EQ(0xEE, buffer[length]) << "nothing written past the end";
    }
}

TEST_F(LinkTest, AFailedChunkStopsTheTransferAtOnce) {
    std::vector<uint8_t> buffer(2 * BULK_CHUNK_BYTES + 10);
    // Requests: select, setup, chunk, setup (fails), ...
    endpoint->failRequestFromNow(4);
    sim::traceClear(endpoint->trace);
    // This buffer needs three chunks; the trace ending at the fourth request shows nothing more is
    // sent after the failed setup.
    EXPECT_EQ(ERR_DEVICE_IO, readRegisterStream(static_cast<uint32_t>(buffer.size()), buffer.data(), 0));
    EXPECT_EQ((std::vector<std::string>{"send 83 [00]", "setup read mode 80 61440", "read 61440",
                                        "setup read mode 80 61440 failed"}),
              describeAll(endpoint->requests()));

    // A select that fails sends no setup at all.
    endpoint->failRequestFromNow(1);
    sim::traceClear(endpoint->trace);
    // A write stream's arguments run length, buffer, register, as in the chunk test.
    EXPECT_EQ(ERR_DEVICE_IO, writeRegisterStream(16, buffer.data(), 6));
    EXPECT_EQ((std::vector<std::string>{"send 83 [06] failed"}), describeAll(endpoint->requests()));
}

// Without a buffer only the select goes out and the device stays open; the register write that
// follows shows no half-announced chunk is left on the connection.
TEST_F(LinkTest, AStreamWithoutABufferAnnouncesNoChunk) {
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        sim::traceClear(endpoint->trace);
        EXPECT_EQ(ERR_DEVICE_IO, write ? writeRegisterStream(16, nullptr, REG_STREAM_TEST)
                                       : readRegisterStream(16, nullptr, 0));
        auto requests = describeAll(endpoint->requests());
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(0u, requests[0].find("send 83"));
        EXPECT_TRUE(deviceIsOpen());
    }
    EXPECT_EQ(0, writeRegister(0x20, 0x42)) << "the connection is still in step";
    EXPECT_EQ(0, readRegisterStream(0, nullptr, 0)) << "nothing to move needs no buffer";
}

TEST_F(LinkTest, RegisterWriteStopsWhenTheSelectFails) {
    endpoint->device.registers[0x20] = 0x11;
    endpoint->failRequestFromNow(1);
    sim::traceClear(endpoint->trace);
    EXPECT_EQ(ERR_DEVICE_IO, writeRegister(0x20, 0x77));
    EXPECT_EQ((std::vector<std::string>{"send 83 [20] failed"}), describeAll(endpoint->requests()));
    // The register keeps its old value because the value send never went out.
    EXPECT_EQ(0x11, endpoint->device.registers[0x20]);

    // The refused request left the connection usable.
    EXPECT_EQ(0, writeRegister(0x20, 0x77));
    EXPECT_EQ(0x77, endpoint->device.registers[0x20]);

    // The second request fails this time: the select reaches the device, the value send fails, and
    // the register still holds 0x77 from the write before.
    endpoint->failRequestFromNow(2);
    sim::traceClear(endpoint->trace);
    EXPECT_EQ(ERR_DEVICE_IO, writeRegister(0x20, 0x33));
    EXPECT_EQ((std::vector<std::string>{"send 83 [20]", "send 85 [33] failed"}),
              describeAll(endpoint->requests()));
    EXPECT_EQ(0x77, endpoint->device.registers[0x20]);
}

TEST_F(LinkTest, FailedReadsLeaveTheOutByteAlone) {
    endpoint->device.registers[0x21] = 0x3C;
    // Request 1 is the select, request 2 the value read; either failure must leave the out byte
    // alone.
    for (uint64_t failing : {1u, 2u}) {
        SCOPED_TRACE(failing == 1 ? "select fails" : "value read fails");
        uint8_t value = 0xA5;
        endpoint->failRequestFromNow(failing);
        EXPECT_EQ(ERR_DEVICE_IO, readRegister(0x21, &value));
        EXPECT_EQ(0xA5, value);
    }
    uint8_t value = 0xA5;
    endpoint->failRequestFromNow(1);
    EXPECT_EQ(ERR_DEVICE_IO, readRegisterData(&value));
    EXPECT_EQ(0xA5, value);

    endpoint->failRequestFromNow(1);
    // readPortStatus reports a failed request as -1 and otherwise the status byte itself, as the
    // 0xC4 read below shows.
    EXPECT_EQ(-1, readPortStatus());

    EXPECT_EQ(0, readRegister(0x21, &value));
    EXPECT_EQ(0x3C, value);
    endpoint->device.statusPort = 0xC4;
    EXPECT_EQ(0xC4, readPortStatus());
}

// The virtual milliseconds that certainly passed between two device events
// recorded by Endpoint: `at` is the clock value the next read returns, so the
// earlier event happened no later than `earlier.at` and the later one no
// earlier than the read before `later.at`. With a clock step of 1 a
// delayMs(n) between them gives exactly n.
uint32_t waitedBetween(uint32_t earlier, uint32_t later) {
    // For example, with a clock step of 1, an earlier.at of 5 and a later.at of 16 give 16 - 1 - 5
    // = 10, what a delayMs(10) between the two events leaves.
    return later - 1 - earlier;
}

TEST_F(LinkTest, PortReadyWhenStatusBit6IsSetLeavesTheAuxPortAlone) {
    // Bit 6 alone decides, whatever the other bits say.
    for (uint8_t status : {uint8_t{0x40}, uint8_t{0xFF}, uint8_t{0x44}}) {
        SCOPED_TRACE(static_cast<int>(status));
        // Each case gets a fresh clock; endpoint->clock is reset to null before the clock goes out
        // of scope.
        VirtualClock clock;
        endpoint->clock = &clock;
        endpoint->ports.clear();
        endpoint->device.portWrites[1].clear();
        endpoint->device.statusPort = status;
        EXPECT_EQ(0, ensurePortReady());
        // portWrites[1] is the control port, written 0x71 then 0x70 in each case; portWrites[2],
        // the aux port, stays empty.
        EXPECT_EQ((std::vector<uint8_t>{0x71, 0x70}), endpoint->device.portWrites[1]);
        EXPECT_TRUE(endpoint->device.portWrites[2].empty());
        ASSERT_EQ(2u, endpoint->ports.size());
        // The status read lies between the two control writes, 10 ms after the first.
        EXPECT_EQ(10u, waitedBetween(endpoint->ports[0].at, endpoint->ports[1].at));
        endpoint->clock = nullptr;
    }
}

TEST_F(LinkTest, PortNotReadyPulsesTheAuxPort) {
    for (uint8_t status : {uint8_t{0x00}, uint8_t{0xBF}}) {
        SCOPED_TRACE(static_cast<int>(status));
        VirtualClock clock;
        endpoint->clock = &clock;
        endpoint->ports.clear();
        for (auto &writes : endpoint->device.portWrites) writes.clear();
        endpoint->device.statusPort = status;
        EXPECT_EQ(0, ensurePortReady());
        // Taken right after the call returns, so the last waitedBetween measures the pause after
        // the second aux write.
        uint32_t end = clock.now;
        EXPECT_EQ((std::vector<uint8_t>{0x71, 0x70}), endpoint->device.portWrites[1]);
        EXPECT_EQ((std::vector<uint8_t>{0x00, 0x40}), endpoint->device.portWrites[2]);

        // Four port writes: the two control writes come first, then the aux 0x00 and 0x40 as
        // ports[2] and ports[3].
        ASSERT_EQ(4u, endpoint->ports.size());
        const PortWrite &low = endpoint->ports[2], &high = endpoint->ports[3];
        EXPECT_EQ(REQ_PORT_AUX, low.code);
        EXPECT_EQ(REQ_PORT_AUX, high.code);
        EXPECT_EQ(50u, waitedBetween(low.at, high.at));
        EXPECT_EQ(50u, waitedBetween(high.at, end)) << "50 ms after the second aux write too";
        endpoint->clock = nullptr;
    }
}

TEST_F(LinkTest, FailedStatusReadEndsTheHandshakeWithoutRestoringTheControlPort) {
    endpoint->device.statusPort = 0x00;
    endpoint->failRequestFromNow(2);  // 0x89 0x71, then the status read
    sim::traceClear(endpoint->trace);
    EXPECT_EQ(ERR_DEVICE_IO, ensurePortReady());
    // Only the 0x71 reached the control port: after the failed status read neither the 0x70 nor
    // any aux write goes out.
    EXPECT_EQ((std::vector<uint8_t>{0x71}), endpoint->device.portWrites[1]);
    EXPECT_TRUE(endpoint->device.portWrites[2].empty());
    EXPECT_EQ((std::vector<std::string>{"send 89 [71]", "receive 8a failed"}),
              describeAll(endpoint->requests()));
}

TEST_F(LinkTest, WakeUpKeyIsFourBytesTwoMillisecondsApart) {
    VirtualClock clock;
    endpoint->clock = &clock;
    EXPECT_EQ(0, wakeScanner());
    uint32_t end = clock.now;
    EXPECT_EQ((std::vector<uint8_t>{0x99, 0x66, 0xCC, 0x33}), endpoint->device.portWrites[0]);

    std::vector<uint32_t> keyTimes;
    for (auto &write : endpoint->ports)
        if (write.code == REQ_PORT_DATA) keyTimes.push_back(write.at);
    // The return time is appended so the gap after the last key byte is checked too; five times
    // give four gaps of 2 ms.
    keyTimes.push_back(end);
    ASSERT_EQ(5u, keyTimes.size());
    for (size_t i = 1; i < keyTimes.size(); ++i) EXPECT_EQ(2u, waitedBetween(keyTimes[i - 1], keyTimes[i])) << "gap " << i;
}

TEST_F(LinkTest, AFailedKeyByteStopsTheRestOfTheKey) {
    VirtualClock clock;
    // ensurePortReady takes three requests; the fifth is the key's 0x66.
    endpoint->failRequestFromNow(5);
    sim::traceClear(endpoint->trace);
    EXPECT_EQ(ERR_DEVICE_IO, wakeScanner());
    EXPECT_EQ((std::vector<uint8_t>{0x99}), endpoint->device.portWrites[0]);
    auto requests = describeAll(endpoint->requests());
    // Exactly five requests: the three of the handshake, the 0x99 and the failed 0x66, with
    // nothing after it.
    ASSERT_EQ(5u, requests.size());
    EXPECT_EQ("send 88 [66] failed", requests.back());

    // A failed handshake is passed up before any key byte.
    endpoint->device.portWrites[0].clear();
    // Failing the first request fails the handshake itself, so wakeScanner returns before any key
    // byte reaches the data port.
    endpoint->failRequestFromNow(1);
    EXPECT_EQ(ERR_DEVICE_IO, wakeScanner());
    EXPECT_TRUE(endpoint->device.portWrites[0].empty());
}

TEST(DelayMs, CountsAcrossTheTickCounterWrap) {
    VirtualClock clock;
    // Starting 16 ticks below the wrap, unsigned subtraction still gives the true elapsed time:
    // ending at 34 gives 34 - 0xFFFFFFF0 = 50.
    clock.now = 0xFFFFFFF0u;
    delayMs(50);
    uint32_t elapsed = clock.now - 0xFFFFFFF0u;
    EXPECT_GE(elapsed, 50u);
    // The upper bound leaves room for a few clock reads past the 50th tick.
    EXPECT_LE(elapsed, 52u);

    uint64_t readsBefore = clock.reads;
    // A zero delay reads the clock at most once.
    delayMs(0);
    EXPECT_LE(clock.reads - readsBefore, 1u);
}

}  // namespace
