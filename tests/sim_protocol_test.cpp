// Tests of the device protocol server and the scripted device, through a
// small client of their own: framing, the protocol rules, many connections
// on one device, misbehaving clients, injected faults, the trace, and the
// scripted device's memory window and FIFO.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The value is kept apart from the two status bytes 0 and 1, so a test can tell a refused request
// from one whose connection was cut or timed out.
constexpr int CLOSED = -1;  // request(): the server closed the connection

// Least significant byte first, so 0x82 goes out as 82 00 00 00 and 61440 (0xF000) as 00 F0 00 00.
void putLe32(Bytes &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Builds the eight-byte payload of a code 0x82 announcement: direction, a zero, the mode byte, a
// zero, then the count in little-endian order. For example, bulkSetup(0, 5000) gives 00 00 80 00
// 88 13 00 00. Direction 1 announces a write and 0 a read, as writeStream and readStream use them.
Bytes bulkSetup(uint8_t direction, uint32_t count, uint8_t mode = 0x80) {
    Bytes setup = {direction, 0, mode, 0};
    putLe32(setup, count);
    return setup;
}

// One client connection, blocking, with a generous receive timeout so that
// a broken server fails a test instead of hanging it.
struct Client {
    // Stays -1 when connect fails, which tests check with ASSERT_GE. Any later send on -1 fails,
    // so request then returns CLOSED.
    int fd = -1;
    explicit Client(const std::string &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // After 30 s without data, recv returns -1, so receive fails and request reports CLOSED
        // instead of blocking.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the buffer, so the last byte keeps its zero from the
        // value-initialised address.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() { hangUp(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    // Closing is idempotent because fd is reset. Tests call it to make a client vanish partway
    // through a request.
    void hangUp() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool sendBytes(const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of
            // SIGPIPE, which would kill the test process. The loop also covers partial sends.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // Frames a request as three little-endian words (op, a, b) followed by the payload, all in one
    // send. No answer is read, so tests can leave a request incomplete or read its answer later.
    bool sendHeader(uint32_t op, uint32_t a, uint32_t b, const Bytes &payload = {}) {
        Bytes message;
        putLe32(message, op);
        putLe32(message, a);
        putLe32(message, b);
        message.insert(message.end(), payload.begin(), payload.end());
        return sendBytes(message);
    }
    // Reads exactly count bytes; false on end of stream or timeout.
    bool receive(uint8_t *into, size_t count) {
        size_t done = 0;
        while (done < count) {
            // recv returns 0 when the server closes the connection and -1 when the receive timeout
            // expires; both end the read as a failure.
            ssize_t n = ::recv(fd, into + done, count - done, 0);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // The status byte (0 or 1), or CLOSED; the reply bytes after status 1.
    int request(uint32_t op, uint32_t a, uint32_t b, const Bytes &payload = {}, uint32_t replyLength = 0,
                Bytes *reply = nullptr) {
        // A failed send is reported the same way as a closed connection.
        if (!sendHeader(op, a, b, payload)) return CLOSED;
        return readAnswer(replyLength, reply);
    }
    int readAnswer(uint32_t replyLength = 0, Bytes *reply = nullptr) {
        // Only a status of 1 is followed by reply bytes. A 0 carries no body, so reading
        // replyLength bytes after it would swallow the next answer. Other status values are
        // returned unchanged, and *reply is left untouched unless the status is 1.
        uint8_t status;
        if (!receive(&status, 1)) return CLOSED;
        if (status == 1 && replyLength > 0) {
            Bytes bytes(replyLength);
            if (!receive(bytes.data(), replyLength)) return CLOSED;
            if (reply) *reply = bytes;
        }
        return status;
    }
    // True when the server has closed the connection without sending more.
    bool closedByServer() {
        uint8_t byte;
        // Only an orderly close gives 0. A byte still pending, or the 30 s timeout (-1), gives
        // false, so a stalled server makes this check fail late rather than never.
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    // Op 1 with code 0x83 and length 1 sends the register number. Code 0x85 writes the selected
    // register and op 2 with code 0x84 reads it back as a one-byte reply.
    int select(uint8_t reg) { return request(1, 0x83, 1, {reg}); }
    int writeSelected(uint8_t value) { return request(1, 0x85, 1, {value}); }
    int readSelected(uint8_t *value) {
        Bytes reply;
        int status = request(2, 0x84, 1, {}, 1, &reply);
        // On a refusal, *value keeps whatever the caller had in it.
        if (status == 1) *value = reply[0];
        return status;
    }
    // Each stream takes two requests: the 0x82 announcement, then op 3 (write) or op 4 (read) with
    // the count in a. If the announcement is refused, its status is returned and the data request
    // is never sent.
    int writeStream(const Bytes &data) {
        int status = request(1, 0x82, 8, bulkSetup(1, uint32_t(data.size())));
        return status == 1 ? request(3, uint32_t(data.size()), 0, data) : status;
    }
    int readStream(uint32_t count, Bytes *data) {
        int status = request(1, 0x82, 8, bulkSetup(0, count));
        return status == 1 ? request(4, count, 0, {}, count, data) : status;
    }
};

// Waits for a condition another thread makes true (bounded, so a failure
// ends the test instead of hanging it).
bool eventually(const std::function<bool()> &condition) {
    // The loop polls every 1 ms about 20000 times, roughly 20 s, then makes one last check, so a
    // condition that comes true late still passes.
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Each test gets a fresh temporary directory, device, trace and server on instance 0. Members are
// built in declaration order, so the directory exists before the server and is destroyed after it.
class ProtocolServerTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    sim::ScriptedDevice device;
    sim::Trace trace;
    sim::ProtocolServer server;

    void SetUp() override { start(); }
    void TearDown() override { sim::serverStop(server); }

    void start() {
        std::string error;
        ASSERT_TRUE(sim::serverStart(server, dir.path, 0, sim::scriptedDeviceOps(device), &trace, &error))
            << error;
    }
    // The stuck-client timeout is changed only while the server is stopped. Callers open their
    // clients after this, so every connection in those tests meets the new timeout.
    void restartWithStuckTimeout(uint32_t milliseconds) {
        sim::serverStop(server);
        server.stuckClientTimeoutMs = milliseconds;
        start();
    }
    // The socket of instance 0. RefusesTooLongPathsAndLiveSockets shows the same name with the
    // instance number at its end, there 3 and 4.
    std::string path() const { return dir.path + "/do418z0"; }

    std::vector<sim::TraceEvent> requests() {
        // Keeps only Request events, leaving out notes and the device's own register, memory and
        // port events.
        std::vector<sim::TraceEvent> out;
        for (auto &event : sim::traceSnapshot(trace))
            if (event.kind == sim::TraceKind::Request) out.push_back(event);
        return out;
    }
    uint32_t connectionsClosed() {
        // The server's connection threads update the device concurrently, so every read of its
        // state takes device.lock.
        std::lock_guard<std::mutex> guard(device.lock);
        return device.connectionsClosed;
    }
    uint8_t registerValue(uint8_t reg) {
        std::lock_guard<std::mutex> guard(device.lock);
        return device.registers[reg];
    }
    // Points the memory window of the scripted device at memory/address.
    void setWindow(Client &client, uint8_t memory, uint16_t address) {
        // Registers 3, 4 and 5 receive the memory number, the high address byte and the low
        // address byte. For example, memory 0 at 0x0100 writes 00, 01, 00. Register 6 is then
        // reselected so that the next stream goes through the window.
        const uint8_t values[3] = {memory, uint8_t(address >> 8), uint8_t(address)};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(client.select(uint8_t(3 + i)), 1);
            ASSERT_EQ(client.writeSelected(values[i]), 1);
        }
        ASSERT_EQ(client.select(6), 1);
    }
};

// ---------------------------------------------------------------- framing

TEST_F(ProtocolServerTest, ServesTheDocumentedExampleByteForByte) {
    Client client(path());
    ASSERT_GE(client.fd, 0);
    // These are the exact bytes select(0x70) and writeSelected(0x73) would build: op 1, code 0x83
    // or 0x85, length 1, one payload byte.
    const Bytes select = {1, 0, 0, 0, 0x83, 0, 0, 0, 1, 0, 0, 0, 0x70};
    const Bytes write = {1, 0, 0, 0, 0x85, 0, 0, 0, 1, 0, 0, 0, 0x73};
    uint8_t status = 0xEE;
    ASSERT_TRUE(client.sendBytes(select));
    ASSERT_TRUE(client.receive(&status, 1));
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(client.sendBytes(write));
    ASSERT_TRUE(client.receive(&status, 1));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(registerValue(0x70), 0x73);

    uint8_t value = 0;
    ASSERT_EQ(client.readSelected(&value), 1);
    EXPECT_EQ(value, 0x73);

    Bytes fifo;
    ASSERT_EQ(client.select(0), 1);
    // With register 0 selected, the scripted FIFO returns the low byte of a running count. Byte
    // 4999 is therefore uint8_t(4999) = 135.
    ASSERT_EQ(client.readStream(5000, &fifo), 1);
    ASSERT_EQ(fifo.size(), 5000u);
    EXPECT_EQ(fifo[0], 0);
    EXPECT_EQ(fifo[4999], uint8_t(4999));
}

TEST_F(ProtocolServerTest, ServesRequestsSentInOneWriteInOrder) {
    Client client(path());
    Bytes batch;
    // Two select/write pairs go out in one send. Register 0x20 gets 0x60 and register 0x21 gets
    // 0x61, each value being the register plus 0x40.
    for (uint8_t value : {uint8_t(0x20), uint8_t(0x21)}) {
        for (uint32_t word : {1u, 0x83u, 1u}) putLe32(batch, word);
        batch.push_back(value);
        for (uint32_t word : {1u, 0x85u, 1u}) putLe32(batch, word);
        batch.push_back(uint8_t(value + 0x40));
    }
    ASSERT_TRUE(client.sendBytes(batch));
    uint8_t statuses[4] = {};
    // Reading four bytes in one go checks that no reply body comes between the statuses.
    ASSERT_TRUE(client.receive(statuses, 4));
    EXPECT_EQ(Bytes(statuses, statuses + 4), Bytes({1, 1, 1, 1}));
    EXPECT_EQ(registerValue(0x20), 0x60);
    EXPECT_EQ(registerValue(0x21), 0x61);
}

// ---------------------------------------------------------------- rules

struct Step {
    // One request of a rule case and the status it must get. replyLength is the number of bytes
    // read only when the status is 1.
    uint32_t op, a, b;
    Bytes payload;
    uint32_t replyLength;
    int status;
};

struct RuleCase {
    const char *name;
    std::vector<Step> steps;
};

Step announce(uint8_t direction, uint32_t count, int status = 1) {
    return {1, 0x82, 8, bulkSetup(direction, count), 0, status};
}
// Op 3 carries count bytes of 0xA5 as its payload. Op 4 carries none and expects count bytes back.
Step fileWrite(uint32_t count, int status) { return {3, count, 0, Bytes(count, 0xA5), 0, status}; }
Step fileRead(uint32_t count, int status) { return {4, count, 0, {}, count, status}; }

TEST_F(ProtocolServerTest, EnforcesTheRulesAndKeepsTheConnectionFramed) {
    const Step selectFifo = {1, 0x83, 1, {0}, 0, 1};
    const Step selectMemory = {1, 0x83, 1, {6}, 0, 1};
    // The server checks announcements against their count and direction. An announcement is used
    // up by the next op 3 or op 4 even when that request is refused (the second and refused-read
    // cases). Counts above 61440 are refused. An op 4 of 61441 has no payload to skip, so it is
    // only refused, unlike the op 3 of 61441 in the insane-size test, which closes the connection.
    const RuleCase cases[] = {
        {"unannounced write", {selectMemory, fileWrite(16, 0)}},
        {"unannounced read", {selectFifo, fileRead(16, 0)}},
        {"write announced as read", {selectMemory, announce(0, 16), fileWrite(16, 0)}},
        {"read announced as write", {selectFifo, announce(1, 16), fileRead(16, 0)}},
        {"read of another count", {selectFifo, announce(0, 16), fileRead(15, 0)}},
        {"write of another count", {selectMemory, announce(1, 16), fileWrite(17, 0)}},
        {"announcement used twice", {selectFifo, announce(0, 16), fileRead(16, 1), fileRead(16, 0)}},
        {"refused read uses the announcement", {selectFifo, announce(0, 16), fileRead(15, 0), fileRead(16, 0)}},
        {"announcement survives control requests", {announce(0, 16), selectFifo, fileRead(16, 1)}},
        {"later announcement replaces", {selectFifo, announce(0, 16), announce(0, 8), fileRead(16, 0)}},
        {"refused announcement cancels", {selectFifo, announce(0, 16), announce(2, 16, 0), fileRead(16, 0)}},
        {"announced count 61441", {selectFifo, announce(0, 61441, 0), fileRead(61441, 0)}},
        {"announced count 61440", {selectFifo, announce(0, 61440), fileRead(61440, 1)}},
        {"read of 61441 without payload", {selectFifo, fileRead(61441, 0)}},
        {"direction 2", {announce(2, 16, 0)}},
        {"mode is not checked", {selectFifo, {1, 0x82, 8, bulkSetup(0, 4, 0x13), 0, 1}, fileRead(4, 1)}},
        {"setup length 7", {{1, 0x82, 7, Bytes(7, 0), 0, 0}}},
        {"setup length 9", {{1, 0x82, 9, Bytes(9, 0), 0, 0}}},
        {"setup received", {{2, 0x82, 8, {}, 8, 0}}},
        {"select length 0", {{1, 0x83, 0, {}, 0, 0}}},
        {"select length 2", {{1, 0x83, 2, {1, 2}, 0, 0}}},
        {"read length 2", {{2, 0x84, 2, {}, 2, 0}}},
        {"read length 255", {{2, 0x84, 255, {}, 255, 0}}},
        {"code 0x81", {{1, 0x81, 1, {0}, 0, 0}}},
        {"code 0x8C", {{2, 0x8C, 1, {}, 1, 0}}},
        {"code 0x183", {{1, 0x183, 1, {0}, 0, 0}}},
        {"code 0x8A sent", {{1, 0x8A, 1, {0}, 0, 0}}},
        {"status port", {{2, 0x8A, 1, {}, 1, 1}}},
    };
    for (const RuleCase &rule : cases) {
        SCOPED_TRACE(rule.name);
        // A new connection per case starts without any announcement. The selected register,
        // however, is shared device state carried over from the previous case, which is why most
        // cases select first.
        Client client(path());
        ASSERT_GE(client.fd, 0);
        for (size_t i = 0; i < rule.steps.size(); ++i) {
            const Step &step = rule.steps[i];
            Bytes reply;
            EXPECT_EQ(client.request(step.op, step.a, step.b, step.payload, step.replyLength, &reply), step.status)
                << "step " << i;
        }
        // Whatever was refused, the connection still speaks the protocol.
        EXPECT_EQ(client.select(0x10), 1);
    }
}

TEST_F(ProtocolServerTest, AnnouncementBelongsToItsConnection) {
    // a's announcement does not let b read. b's refusal also does not use up a's announcement, so
    // a's own read still succeeds.
    Client a(path()), b(path());
    ASSERT_EQ(a.select(0), 1);
    ASSERT_EQ(a.request(1, 0x82, 8, bulkSetup(0, 32)), 1);
    Bytes data;
    EXPECT_EQ(b.request(4, 32, 0, {}, 32, &data), 0);
    EXPECT_EQ(a.request(4, 32, 0, {}, 32, &data), 1);
}

struct InsaneCase {
    const char *name;
    uint32_t op, a, b;
};

TEST_F(ProtocolServerTest, InsanePayloadSizeAnswersZeroAndClosesOnlyThatConnection) {
    // Only the header is sent. The server answers 0 and closes the connection without waiting for
    // the payload: more than 255 bytes for op 1, more than 61440 for op 3.
    const InsaneCase cases[] = {
        {"send of 256 bytes", 1, 0x83, 256},
        {"send of 4 GiB", 1, 0x85, 0xFFFFFFFF},
        {"write of 61441 bytes", 3, 61441, 0},
        {"write of 4 GiB", 3, 0xFFFFFFFF, 0},
    };
    Client other(path());
    for (const InsaneCase &insane : cases) {
        SCOPED_TRACE(insane.name);
        Client client(path());
        ASSERT_TRUE(client.sendHeader(insane.op, insane.a, insane.b));
        EXPECT_EQ(client.readAnswer(), 0);
        EXPECT_TRUE(client.closedByServer());
        // The long-lived other connection must be unaffected after every case.
        EXPECT_EQ(other.select(1), 1);
    }
}

TEST_F(ProtocolServerTest, UnknownOpClosesOnlyThatConnection) {
    // Op 0x01000000 arrives as the bytes 00 00 00 01, op 1 in reverse byte order, so reading the
    // header big-endian would wrongly accept it.
    for (uint32_t op : {0u, 5u, 0x01000000u}) {
        SCOPED_TRACE(op);
        Client bad(path()), good(path());
        ASSERT_EQ(good.select(2), 1);
        ASSERT_TRUE(bad.sendHeader(op, 0x83, 1, {0}));
        // The first thing read must be end of stream: an unknown op gets no status byte at all.
        EXPECT_TRUE(bad.closedByServer());
        EXPECT_EQ(good.writeSelected(0x5A), 1);
    }
    // good selected register 2 in every round, so its writes land there.
    EXPECT_EQ(registerValue(2), 0x5A);
}

// ------------------------------------------------------- many connections

TEST_F(ProtocolServerTest, AllConnectionsShareOneSelectedRegister) {
    Client a(path()), b(path());
    ASSERT_EQ(a.select(0x42), 1);
    ASSERT_EQ(a.writeSelected(0x99), 1);
    ASSERT_EQ(a.select(0x43), 1);
    ASSERT_EQ(b.writeSelected(0x77), 1);  // lands in the register a selected
    uint8_t value = 0;
    ASSERT_EQ(b.select(0x42), 1);
    // b's select of 0x42 changed the selection for a too, so a reads back what it wrote there
    // earlier.
    ASSERT_EQ(a.readSelected(&value), 1);
    EXPECT_EQ(value, 0x99);
    EXPECT_EQ(registerValue(0x43), 0x77);
}

TEST_F(ProtocolServerTest, ServesManyConcurrentConnectionsAgainstOneDevice) {
    // 8 × 30 = 240 values, all under 256, so each fits in one byte and value / WRITES recovers the
    // client that sent it.
    constexpr int CLIENTS = 8, WRITES = 30;  // 240 distinct port values
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CLIENTS; ++c) {
        threads.emplace_back([&, c] {
            Client client(path());
            for (int i = 0; i < WRITES; ++i) {
                uint8_t value = uint8_t(c * WRITES + i);  // distinct within a client
                Bytes status;
                // Port code 0x88 writes are logged in portWrites[0]. Reading code 0x8A with the
                // device untouched gives the status byte 0x40.
                if (client.request(1, 0x88, 1, {value}) != 1) ++failures;
                if (client.request(2, 0x8A, 1, {}, 1, &status) != 1 || status != Bytes{0x40}) ++failures;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each client makes two requests per write, so 8 × 30 × 2 = 480 requests must be counted in
    // total.
    EXPECT_EQ(server.requestCount.load(), uint64_t(CLIENTS * WRITES * 2));
    std::lock_guard<std::mutex> guard(device.lock);
    ASSERT_EQ(device.portWrites[0].size(), size_t(CLIENTS * WRITES));
    // Every client's writes arrived, in the order that client sent them.
    for (int c = 0; c < CLIENTS; ++c) {
        Bytes mine, sent;
        // Writes from different clients may interleave in any order. Only the order within one
        // client is checked.
        for (uint8_t value : device.portWrites[0])
            if (value / WRITES == c) mine.push_back(value);
        for (int i = 0; i < WRITES; ++i) sent.push_back(uint8_t(c * WRITES + i));
        EXPECT_EQ(mine, sent) << "client " << c;
    }
}

// ------------------------------------------------------ misbehaving clients

TEST_F(ProtocolServerTest, ClientGoneMidPayloadIsDroppedWithoutEffect) {
    // 600000 ms is ten minutes, far longer than eventually's 20 s, so a close seen within the wait
    // must come from the hang-up.
    restartWithStuckTimeout(600000);  // only the hang-up can close it
    Client writer(path()), other(path());
    setWindow(writer, 0, 0x0100);
    ASSERT_EQ(writer.request(1, 0x82, 8, bulkSetup(1, 1000)), 1);
    Bytes half;
    // This header announces 1000 bytes of op 3 but only 500 follow before the client hangs up.
    putLe32(half, 3);
    putLe32(half, 1000);
    putLe32(half, 0);
    half.resize(half.size() + 500, 0xCC);
    ASSERT_TRUE(writer.sendBytes(half));
    writer.hangUp();
    EXPECT_TRUE(eventually([&] { return connectionsClosed() == 1; }));
    uint64_t before = server.requestCount.load();
    uint8_t value = 0;
    ASSERT_EQ(other.select(4), 1);
    ASSERT_EQ(other.readSelected(&value), 1);
    // Register 4 still holds 1, the high byte of 0x0100 written by setWindow.
    EXPECT_EQ(value, 1);
    std::lock_guard<std::mutex> guard(device.lock);
    EXPECT_EQ(device.memory[0][0x0100], 0);
    // Only other's select and read were counted after the hang-up.
    EXPECT_EQ(server.requestCount.load(), before + 2);  // the half request was never served
    EXPECT_EQ(device.connectionsOpened, 2u);
}

TEST_F(ProtocolServerTest, ClientStuckMidHeaderDoesNotHoldUpOthers) {
    restartWithStuckTimeout(200);
    Client stuck(path()), other(path());
    // Five bytes of a twelve-byte header: op 1 and the first byte of code 0x83, with the rest
    // never sent.
    ASSERT_TRUE(stuck.sendBytes({1, 0, 0, 0, 0x83}));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(other.select(uint8_t(i)), 1);
    // Left alone, the stuck client is dropped, unanswered.
    EXPECT_TRUE(stuck.closedByServer());
    EXPECT_EQ(other.select(1), 1);
    bool noted = false;
    for (auto &event : sim::traceSnapshot(trace))
        noted |= event.kind == sim::TraceKind::Note && event.text.find("incomplete") != std::string::npos;
    EXPECT_TRUE(noted);
}

TEST_F(ProtocolServerTest, ClientThatNeverReadsItsRepliesIsDropped) {
    restartWithStuckTimeout(200);
    Client greedy(path()), other(path());
    ASSERT_EQ(greedy.select(0), 1);
    // Reads of 61440 bytes, never collected: the socket fills and the
    // server gives up on this client instead of waiting for ever.
    Bytes batch;
    // Each pair is an announcement and an op 4 read of 61440 bytes. The 64 replies come to about
    // 3.9 MB, far more than the client ever reads.
    for (int i = 0; i < 64; ++i) {
        for (uint32_t word : {1u, 0x82u, 8u}) putLe32(batch, word);
        Bytes setup = bulkSetup(0, 61440);
        batch.insert(batch.end(), setup.begin(), setup.end());
        for (uint32_t word : {4u, 61440u, 0u}) putLe32(batch, word);
    }
    ASSERT_TRUE(greedy.sendBytes(batch));
    EXPECT_TRUE(eventually([&] {
        // poll with POLLRDHUP detects the server's close without reading. A recv here would return
        // queued reply bytes before reporting end of stream.
        pollfd check{greedy.fd, POLLRDHUP, 0};
        return ::poll(&check, 1, 0) == 1 && (check.revents & (POLLRDHUP | POLLHUP));
    }));
    EXPECT_EQ(other.select(1), 1);
}

// ------------------------------------------------------------------ faults

TEST_F(ProtocolServerTest, FailedRequestIsAnsweredZeroWithoutReachingTheDevice) {
    Client client(path());
    ASSERT_EQ(client.select(0x30), 1);             // request 1
    // Fault indexes follow requestCount across all connections, starting at 1. Here the third
    // request served is answered 0 and never reaches the device.
    server.faults.failRequest = 3;
    EXPECT_EQ(client.writeSelected(0x11), 1);      // 2
    EXPECT_EQ(client.writeSelected(0x22), 0);      // 3: failed
    EXPECT_EQ(registerValue(0x30), 0x11);
    // A failed stream still has its payload consumed and its announcement used.
    setWindow(client, 0, 0);
    // setWindow has just issued seven requests. Count + 1 is the announcement and count + 2 is its
    // op 3.
    server.faults.failRequest = server.requestCount.load() + 2;  // the op 3 after the announcement
    EXPECT_EQ(client.writeStream(Bytes(100, 0xEE)), 0);
    // The failed op 3 still had its 100 bytes consumed and its announcement used up, so this bare
    // op 3 finds no announcement and is refused. Had the payload been left unread, it would have
    // been parsed as headers.
    EXPECT_EQ(client.request(3, 100, 0, Bytes(100, 0xEE)), 0);
    EXPECT_EQ(client.writeStream(Bytes(4, 0x01)), 1);
    std::lock_guard<std::mutex> guard(device.lock);
    EXPECT_EQ(device.memory[0][0], 0x01);
    // The 4-byte write landed at address 0, so the window did not move. Byte 4 is still 0, so
    // neither the failed nor the refused 100 bytes of 0xEE reached memory.
    EXPECT_EQ(device.memory[0][4], 0);
}

TEST_F(ProtocolServerTest, DroppedRequestClosesItsConnectionOnly) {
    Client victim(path()), other(path());
    ASSERT_EQ(victim.select(0x31), 1);   // 1
    ASSERT_EQ(other.select(0x31), 1);    // 2
    server.faults.dropAtRequest = 3;
    // Request 3 closes victim's connection with no status byte, and the write never reaches
    // register 0x31.
    EXPECT_EQ(victim.writeSelected(0x44), CLOSED);
    EXPECT_EQ(registerValue(0x31), 0);
    EXPECT_EQ(other.writeSelected(0x55), 1);
    EXPECT_EQ(registerValue(0x31), 0x55);
}

TEST_F(ProtocolServerTest, StalledRequestIsNeverAnswered) {
    Client stalled(path()), other(path());
    ASSERT_EQ(stalled.select(0x32), 1);  // 1
    server.faults.stallAtRequest = 2;
    ASSERT_TRUE(stalled.sendHeader(1, 0x85, 1, {0x66}));
    // Waits until the stalled write has been counted, so the fault has surely fired before the
    // next request goes out.
    ASSERT_TRUE(eventually([&] { return server.requestCount.load() == 2; }));
    // Later requests on the stalled connection are swallowed too.
    ASSERT_TRUE(stalled.sendHeader(1, 0x83, 1, {0x33}));
    EXPECT_EQ(other.select(0x34), 1);
    EXPECT_EQ(other.writeSelected(0x01), 1);
    EXPECT_EQ(registerValue(0x32), 0);
    // Stopping the server is the only thing that closes the stalled connection.
    sim::serverStop(server);
    EXPECT_TRUE(stalled.closedByServer());  // not one byte came back
}

TEST_F(ProtocolServerTest, EveryFaultIsNotedInTheTrace) {
    Client client(path()), spare(path());
    server.faults.failRequest = 1;
    EXPECT_EQ(client.select(1), 0);
    server.faults.dropAtRequest = 2;
    EXPECT_EQ(client.select(1), CLOSED);
    std::vector<std::string> notes;
    for (auto &event : sim::traceSnapshot(trace))
        if (event.kind == sim::TraceKind::Note) notes.push_back(event.text);
    // Exactly one note per fault. Ordinary requests add none.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("failRequest fired at request 1"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("dropAtRequest fired at request 2"), std::string::npos) << notes[1];
    auto served = requests();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].text, "failed by fault");
    EXPECT_EQ(served[1].text, "dropped by fault");
}

// ------------------------------------------------------------------- trace

TEST_F(ProtocolServerTest, TraceRecordsEveryRequestWithItsStatus) {
    Client client(path());
    ASSERT_EQ(client.select(6), 1);
    uint8_t value;
    ASSERT_EQ(client.readSelected(&value), 1);
    ASSERT_EQ(client.request(1, 0x83, 2, {1, 2}), 0);
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    ASSERT_EQ(client.writeStream(data), 1);

    auto events = requests();
    ASSERT_EQ(events.size(), 5u);
    const struct {
        uint32_t op, code, length;
        uint8_t status;
        size_t bytes;
    } expected[] = {{1, 0x83, 1, 1, 1}, {2, 0x84, 1, 1, 0}, {1, 0x83, 2, 0, 2}, {1, 0x82, 8, 1, 8}, {3, 100, 100, 1, 64}};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].connection, events[0].connection);
        EXPECT_EQ(events[i].op, expected[i].op);
        EXPECT_EQ(events[i].code, expected[i].code);
        EXPECT_EQ(events[i].length, expected[i].length);
        EXPECT_EQ(events[i].status, expected[i].status);
        EXPECT_EQ(events[i].bytes.size(), expected[i].bytes);
    }
    EXPECT_EQ(events[0].bytes, Bytes{6});
    EXPECT_EQ(events[4].bytes, Bytes(data.begin(), data.begin() + 64));
    // The first connection of a server is numbered 1. Payload bytes are printed as two-digit hex.
    EXPECT_EQ(sim::traceFormat(events[0]), "request conn 1 op 1 code 0x83 length 1 [06] -> 1");
    EXPECT_EQ(sim::traceFormat(events[2]), "request conn 1 op 1 code 0x83 length 2 [01 02] -> 0");
    EXPECT_NE(sim::traceFormat(events[4]).find("op 3 count 100 [00 01 02"), std::string::npos);
    // 0x3f is byte 63, the last one kept, followed by an ellipsis for the 36 bytes left out.
    EXPECT_NE(sim::traceFormat(events[4]).find("3f ...] -> 1"), std::string::npos);

    {
        std::lock_guard<std::mutex> guard(trace.lock);
        // enabled is changed under trace.lock because connection threads read it while recording.
        trace.enabled = false;
    }
    ASSERT_EQ(client.select(1), 1);
    EXPECT_EQ(requests().size(), 5u);
    sim::traceClear(trace);
    EXPECT_TRUE(sim::traceSnapshot(trace).empty());
}

TEST(TraceFormat, GivesOneReadableLinePerEventKind) {
    // Every field is filled for every kind, so each line shows that a kind prints only the fields
    // it needs.
    auto make = [](sim::TraceKind kind) {
        sim::TraceEvent event{};
        event.kind = kind;
        event.reg = 112;
        event.value = 0x73;
        event.memory = 3;
        event.address = 0x0100;
        event.count = 1024;
        event.code = 0x88;
        return event;
    };
    const struct {
        sim::TraceKind kind;
        const char *line;
    } cases[] = {
        {sim::TraceKind::RegisterWrite, "register 112 written 0x73"},
        {sim::TraceKind::RegisterRead, "register 112 read 0x73"},
        {sim::TraceKind::Command, "command 115"},
        {sim::TraceKind::MemoryWrite, "memory 3 written at 0x0100, 1024 bytes"},
        {sim::TraceKind::MemoryRead, "memory 3 read at 0x0100, 1024 bytes"},
        {sim::TraceKind::FifoRead, "fifo read 1024 bytes"},
        {sim::TraceKind::PortWrite, "port 0x88 written 0x73"},
        {sim::TraceKind::PortRead, "status port read 0x73"},
    };
    // Command prints its value in decimal: 0x73 appears as 115. PortRead has no code and reads as
    // the status port.
    for (const auto &c : cases) EXPECT_EQ(sim::traceFormat(make(c.kind)), c.line);
    sim::TraceEvent note = make(sim::TraceKind::Note);
    note.text = "lamp test not modelled";
    note.timeUs = 1500;
    EXPECT_EQ(sim::traceFormat(note), "t=1500 us note: lamp test not modelled");
}

// ----------------------------------------------------------- start and stop

TEST(ProtocolServerStart, RefusesTooLongPathsAndLiveSockets) {
    testing_support::TempDir dir;
    sim::ScriptedDevice device;
    sim::ProtocolServer first, second, third;
    std::string error;
    // 120 characters exceed the sun_path buffer, so the start fails before any bind.
    EXPECT_FALSE(sim::serverStart(first, dir.path + "/" + std::string(120, 'x'), 0, sim::scriptedDeviceOps(device),
                                  nullptr, &error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
    EXPECT_FALSE(sim::serverStart(first, dir.path + "/missing", 0, sim::scriptedDeviceOps(device), nullptr, &error));
    EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;

    ASSERT_TRUE(sim::serverStart(first, dir.path, 3, sim::scriptedDeviceOps(device), nullptr, &error)) << error;
    EXPECT_EQ(first.socketPath, dir.path + "/do418z3");
    // While first listens on instance 3, a second server on the same instance is refused rather
    // than taking over the socket.
    EXPECT_FALSE(sim::serverStart(second, dir.path, 3, sim::scriptedDeviceOps(device), nullptr, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    sim::serverStop(first);
    struct stat gone;
    // serverStop removed the socket file, so stat fails.
    EXPECT_NE(::stat((dir.path + "/do418z3").c_str(), &gone), 0);

    // A socket file nobody listens on is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir.path + "/do418z4";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(sim::serverStart(third, dir.path, 4, sim::scriptedDeviceOps(device), nullptr, &error)) << error;
    Client client(path);
    EXPECT_EQ(client.select(1), 1);
    sim::serverStop(third);
    // Stopping the server closes its open connections.
    EXPECT_TRUE(client.closedByServer());
}

// -------------------------------------------------------- scripted device

struct WindowCase {
    const char *name;
    // The value written to register 3. memorySize is the expected length of device.memory[select %
    // 6], so select 7 reads memory 1.
    uint8_t select;
    uint16_t address;
    uint32_t count;
    size_t memorySize;
};

TEST_F(ProtocolServerTest, MemoryStreamsFollowTheWindowAndWrap) {
    const WindowCase cases[] = {
        {"table bank wraps at 8192", 2, 0x1FF0, 32, 8192},
        {"shading memory runs past 8192", 1, 0x1FF0, 32, 16384},
        {"select 7 is shading memory 1", 7, 0x0010, 16, 16384},
        {"whole table from 0", 4, 0, 8192, 8192},
        {"more than the memory wraps over itself", 0, 0x0100, 8200, 8192},
    };
    Client client(path());
    for (const WindowCase &window : cases) {
        SCOPED_TRACE(window.name);
        Bytes data(window.count);
        // Adding select makes each case's pattern different, so stale bytes from an earlier case
        // would be caught.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + window.select);
        setWindow(client, window.select, window.address);
        ASSERT_EQ(client.writeStream(data), 1);
        Bytes back;
        // 0x2000 sets bit 5 of the high byte, 0x20, written into register 4.
        setWindow(client, window.select, uint16_t(window.address | 0x2000));  // bit 5 of register 4: read
        ASSERT_EQ(client.readStream(window.count, &back), 1);
        // Where the stream went round, the later bytes win.
        std::vector<int> expected(window.memorySize, -1);
        for (size_t i = 0; i < window.count; ++i) expected[(window.address + i) % window.memorySize] = data[i];
        std::lock_guard<std::mutex> guard(device.lock);
        const Bytes &memory = device.memory[window.select % 6];
        ASSERT_EQ(memory.size(), window.memorySize);
        for (size_t i = 0; i < window.count; ++i) {
            size_t at = (window.address + i) % window.memorySize;
            ASSERT_EQ(memory[at], expected[at]) << "byte " << i;
            // The read runs after the whole write, so back[0] in the 8200-byte case is also
            // data[8192], not data[0].
            ASSERT_EQ(back[i], expected[at]) << "byte " << i;
        }
    }
}

TEST_F(ProtocolServerTest, ChunksContinueOneStreamUntilTheWindowIsWritten) {
    Client client(path());
    setWindow(client, 0, 0x0200);
    ASSERT_EQ(client.writeStream(Bytes(16, 0x11)), 1);
    // A second stream continues from where the first stopped, 0x0200 + 16.
    ASSERT_EQ(client.writeStream(Bytes(16, 0x22)), 1);  // goes on at 0x0210
    ASSERT_EQ(client.select(5), 1);
    ASSERT_EQ(client.writeSelected(0x00), 1);           // same value, but written: restart at 0x0200
    ASSERT_EQ(client.select(6), 1);
    ASSERT_EQ(client.writeStream(Bytes(8, 0x33)), 1);
    std::lock_guard<std::mutex> guard(device.lock);
    const Bytes &memory = device.memory[0];
    // Only the first 8 of the 16 bytes of 0x11 were overwritten by the restarted stream.
    EXPECT_EQ(Bytes(memory.begin() + 0x0200, memory.begin() + 0x0208), Bytes(8, 0x33));
    EXPECT_EQ(Bytes(memory.begin() + 0x0208, memory.begin() + 0x0210), Bytes(8, 0x11));
    EXPECT_EQ(Bytes(memory.begin() + 0x0210, memory.begin() + 0x0220), Bytes(16, 0x22));
    EXPECT_EQ(memory[0x0220], 0);
    EXPECT_EQ(device.registers[4], 0x02);  // the window registers keep what was written
    EXPECT_EQ(device.registers[5], 0x00);
}

TEST_F(ProtocolServerTest, MemoryReadHookSeesTheStreamAndMayChangeIt) {
    {
        std::lock_guard<std::mutex> guard(device.lock);
        device.memory[3][0x0123] = 0x40;
        device.memoryReadHook = [](uint8_t memory, uint16_t address, uint8_t *data, uint32_t count) {
            // The hook sees the window address without the 0x2000 read bit. Changing data here
            // changes what the client receives: bit 0 of byte 3 turns the stored 0x40 into 0x41.
            if (memory == 3 && address == 0x0120 && count > 3) data[3] ^= 0x01;
        };
    }
    Client client(path());
    setWindow(client, 3, 0x2120);
    Bytes back;
    ASSERT_EQ(client.readStream(8, &back), 1);
    EXPECT_EQ(back, Bytes({0, 0, 0, 0x41, 0, 0, 0, 0}));
}

TEST_F(ProtocolServerTest, FifoStreamsCountAndContinue) {
    Client client(path());
    ASSERT_EQ(client.select(0), 1);
    Bytes first, second;
    ASSERT_EQ(client.readStream(300, &first), 1);
    ASSERT_EQ(client.readStream(61440, &second), 1);
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], uint8_t(i));
    // The second stream continues the count instead of restarting it: its first byte is
    // uint8_t(300) = 44.
    for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(second[i], uint8_t(300 + i));
    {
        std::lock_guard<std::mutex> guard(device.lock);
        EXPECT_EQ(device.fifoBytesRead, 300u + 61440u);
        // fifoData receives the total offset read so far and fills count bytes from it.
        device.fifoData = [](uint64_t offset, uint8_t *data, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(0xF0 | ((offset + i) & 0x0F));
        };
    }
    Bytes scripted;
    ASSERT_EQ(client.readStream(4, &scripted), 1);
    // 300 + 61440 = 61740 = 0xF12C, so base is 0xC and the expected bytes are FC FD FE FF.
    uint8_t base = uint8_t((300 + 61440) & 0x0F);
    EXPECT_EQ(scripted, Bytes({uint8_t(0xF0 | base), uint8_t(0xF0 | ((base + 1) & 0x0F)),
                               uint8_t(0xF0 | ((base + 2) & 0x0F)), uint8_t(0xF0 | ((base + 3) & 0x0F))}));
}

TEST_F(ProtocolServerTest, RegistersPortsAndHooks) {
    std::vector<std::pair<uint8_t, uint8_t>> written;
    {
        std::lock_guard<std::mutex> guard(device.lock);
        device.registers[1] = 9;
        device.registers[2] = 0x02;
        device.statusPort = 0x44;
        // Returning true makes the hook's value the answer, here only for register 0x50. Other
        // registers fall through to their stored value.
        device.readHook = [](uint8_t reg, uint8_t *value) {
            if (reg != 0x50) return false;
            *value = 0xAB;
            return true;
        };
        device.writeHook = [&written](uint8_t reg, uint8_t value) { written.emplace_back(reg, value); };
    }
    Client client(path());
    uint8_t value = 0;
    ASSERT_EQ(client.select(1), 1);
    ASSERT_EQ(client.readSelected(&value), 1);
    EXPECT_EQ(value, 9);  // no fifoLevel: the stored value
    {
        std::lock_guard<std::mutex> guard(device.lock);
        // fifoLevel receives the number of earlier reads of register 1. The first read counted
        // even without the hook, so this one gets 1 and returns 101.
        device.fifoLevel = [](uint64_t readIndex) { return uint8_t(100 + readIndex); };
    }
    ASSERT_EQ(client.readSelected(&value), 1);
    EXPECT_EQ(value, 101);  // the second read of register 1
    ASSERT_EQ(client.select(0x50), 1);
    ASSERT_EQ(client.writeSelected(0x12), 1);
    ASSERT_EQ(client.readSelected(&value), 1);
    EXPECT_EQ(value, 0xAB);
    ASSERT_EQ(client.select(6), 1);
    ASSERT_EQ(client.writeSelected(0x5C), 1);  // stored, not a memory write
    Bytes status;
    ASSERT_EQ(client.request(2, 0x8A, 1, {}, 1, &status), 1);
    EXPECT_EQ(status, Bytes{0x44});
    EXPECT_EQ(client.request(1, 0x88, 1, {0x99}), 1);
    EXPECT_EQ(client.request(1, 0x89, 1, {0x04}), 1);
    EXPECT_EQ(client.request(1, 0x8B, 1, {0x40}), 1);
    // Codes the device does not serve, and streams through other registers.
    EXPECT_EQ(client.request(1, 0x86, 1, {0}), 0);
    EXPECT_EQ(client.request(2, 0x87, 1, {}, 1), 0);
    EXPECT_EQ(client.request(2, 0x85, 1, {}, 1), 0);
    EXPECT_EQ(client.request(1, 0x84, 1, {0}), 0);
    ASSERT_EQ(client.select(2), 1);
    Bytes ignored;
    // Streams through register 2 are refused both ways, and the FIFO behind register 0 accepts no
    // writes.
    EXPECT_EQ(client.readStream(4, &ignored), 0);
    EXPECT_EQ(client.writeStream(Bytes(4, 0)), 0);
    ASSERT_EQ(client.select(0), 1);
    EXPECT_EQ(client.writeStream(Bytes(4, 0)), 0);

    std::lock_guard<std::mutex> guard(device.lock);
    // Both reads of register 1 were counted, the one before fifoLevel was set included.
    EXPECT_EQ(device.fifoLevelReads, 2u);
    EXPECT_EQ(device.registers[0x50], 0x12);
    EXPECT_EQ(device.registers[6], 0x5C);
    EXPECT_EQ(device.memory[0], Bytes(8192, 0));
    EXPECT_EQ(written, (std::vector<std::pair<uint8_t, uint8_t>>{{0x50, 0x12}, {6, 0x5C}}));
    EXPECT_EQ(device.portWrites[0], Bytes{0x99});
    EXPECT_EQ(device.portWrites[1], Bytes{0x04});
    EXPECT_EQ(device.portWrites[2], Bytes{0x40});
    // writeHook holds a reference to the local written vector. Clearing both hooks under the lock
    // keeps later device calls during teardown from reaching it.
    device.readHook = nullptr;
    device.writeHook = nullptr;
}

}  // namespace
