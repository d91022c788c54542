// The device connection under bad device behaviour: refused requests,
// closed connections, silence, short or garbled replies, a device that stops
// reading. First against a bare socket pair whose far end the test plays,
// then through the register layer against a protocol server with faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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
#include "support/test_support.h"

using testing_support::DeviceDirScope;
using testing_support::TempDir;

namespace {

constexpr uint32_t SHORT_TIMEOUT_MS = 200;

// A connection whose device end the test plays by hand: it preloads reply
// bytes, reads what the library sent, or hangs up.
struct HandPlayedDevice : ::testing::Test {
    // The library's end of a connected socket pair; the test reads and writes the other end
    // through peer, so every byte the library sends or expects is visible here.
    DeviceSocket socket;
    int peer = -1;

    void SetUp() override {
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        socket.fd = ends[0];
        peer = ends[1];
        // Short enough that the silent-device cases below fail in a fraction of a second instead
        // of waiting out the 30 second default.
        socket.replyTimeoutMs = SHORT_TIMEOUT_MS;
    }
    // Loops over cases call TearDown then SetUp to get a fresh pair; hangUp resets peer to -1, so
    // closing twice is harmless.
    void TearDown() override {
        socketClose(socket);
        hangUp();
    }
    void preload(const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }
    void hangUp() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    // Drains only what is already queued, without blocking, and stops at the first empty read. It
    // returns fewer than count bytes (or none) when the library sent less; the test compares the
    // result against the exact bytes it expects.
    std::vector<uint8_t> sent(size_t count) {
        std::vector<uint8_t> bytes(count);
        size_t have = 0;
        while (have < count) {
            ssize_t got = recv(peer, bytes.data() + have, count - have, MSG_DONTWAIT);
            if (got <= 0) break;
            have += static_cast<size_t>(got);
        }
        bytes.resize(have);
        return bytes;
    }
    // A send whose payload is the single byte 6 and which asks for no reply bytes, so only a
    // status byte answers it.
    bool selectRegister6() {
        uint8_t reg = 6;
        return socketRequest(socket, DEVICE_OP_SEND, REQ_SELECT_REGISTER, 1, &reg, 1, nullptr, 0);
    }
};

TEST(DeviceSocketDefaults, ReplyTimeoutIs30Seconds) {
    DeviceSocket fresh;
    EXPECT_EQ(-1, fresh.fd);
    EXPECT_EQ(30000u, fresh.replyTimeoutMs);
    EXPECT_EQ(30000u, deviceConnection().replyTimeoutMs);
}

// An empty variable counts as unset and falls back to /run/do418z. Socket paths are the directory,
// then "/do418z", then the decimal index.
TEST(DeviceDirectory, ComesFromTheEnvironmentWhenSetAndNotEmpty) {
    DeviceDirScope scope("/tmp/somewhere");
    EXPECT_EQ("/tmp/somewhere", deviceDirectory());
    setenv("DO418Z_DEVICE_DIR", "", 1);
    EXPECT_EQ("/run/do418z", deviceDirectory());
    unsetenv("DO418Z_DEVICE_DIR");
    EXPECT_EQ("/run/do418z", deviceDirectory());
    EXPECT_EQ("/tmp/somewhere/do418z0", deviceSocketPath("/tmp/somewhere", 0));
    EXPECT_EQ("/d/do418z126", deviceSocketPath("/d", 126));
}

TEST(SocketConnect, FailsWhenNothingListensOrThePathIsTooLong) {
    TempDir dir;
    DeviceSocket socket;
    EXPECT_FALSE(socketConnect(socket, deviceSocketPath(dir.path, 0)));
    EXPECT_EQ(-1, socket.fd);
    // 200 characters plus the directory are more than a Unix socket address can hold, so the
    // connect fails before any system call reaches a listener.
    EXPECT_FALSE(socketConnect(socket, dir.path + "/" + std::string(200, 'x')));
    EXPECT_EQ(-1, socket.fd);
    // A request on a socket that never connected fails at once.
    EXPECT_FALSE(socketRequest(socket, DEVICE_OP_SEND, REQ_PORT_DATA, 1, "x", 1, nullptr, 0));
}

// A listener that takes no connection: its backlog is already full.
struct FullListener {
    int listener = -1;
    int filler = -1;
    explicit FullListener(const std::string &path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
        EXPECT_EQ(0, listen(listener, 0));
        filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(0, connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address));
    }
    ~FullListener() {
        close(filler);
        close(listener);
    }
};

TEST(SocketConnect, GivesUpOnAListenerThatTakesNoConnection) {
    // A blocking connect would wait here for as long as the listener hangs.
    TempDir dir;
    std::string path = deviceSocketPath(dir.path, 0);
    FullListener stuck(path);
    DeviceSocket socket;
    socket.replyTimeoutMs = SHORT_TIMEOUT_MS;
    // Passing shows socketConnect bounds its wait by replyTimeoutMs and leaves fd at -1 on
    // failure.
    EXPECT_FALSE(socketConnect(socket, path));
    EXPECT_EQ(-1, socket.fd);
}

TEST_F(HandPlayedDevice, SendsTheHeaderAndPayloadLittleEndian) {
    // The preloaded byte 1 is the success status the library reads after sending.
    preload({1});
    ASSERT_TRUE(selectRegister6());
    // Three 32-bit little-endian words (op 1, a 0x83, b 1) followed by the payload byte 6.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0x83, 0, 0, 0, 1, 0, 0, 0, 6}), sent(64));

    preload({1, 0xAB, 0xCD, 0xEF});
    uint8_t reply[3] = {};
    ASSERT_TRUE(socketRequest(socket, DEVICE_OP_READ, 0x10203, 0, nullptr, 0, reply, 3));
    // 0x10203 goes out as 3, 2, 1, 0; the read carries no payload, so only the 12 header bytes go
    // out, and the three bytes after the status land in reply.
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0, 3, 2, 1, 0, 0, 0, 0, 0}), sent(64));
    EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xCD, 0xEF}), std::vector<uint8_t>(reply, reply + 3));
}

// Status 0 is a refusal: the reply buffer keeps its 0x5A, and the open socket serves the next
// request normally.
TEST_F(HandPlayedDevice, StatusZeroFailsTheRequestButKeepsTheConnection) {
    preload({0});
    uint8_t reply = 0x5A;
    EXPECT_FALSE(socketRequest(socket, DEVICE_OP_RECEIVE, REQ_PORT_STATUS, 1, nullptr, 0, &reply, 1));
    EXPECT_EQ(0x5A, reply);
    EXPECT_GE(socket.fd, 0);
    preload({1, 0x40});
    EXPECT_TRUE(socketRequest(socket, DEVICE_OP_RECEIVE, REQ_PORT_STATUS, 1, nullptr, 0, &reply, 1));
    EXPECT_EQ(0x40, reply);
}

TEST_F(HandPlayedDevice, BrokenRepliesCloseTheConnectionForGood) {
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;  // what the device sends
        bool hangUp;                 // then closes its end
    };
    // "never answers" and "status but no reply bytes" end only through the 200 ms timeout; 7 is a
    // status other than 0 or 1.
    const Case cases[] = {
        {"no reply, hung up", {}, true},
        {"reply cut short", {1, 0xAB}, true},
        {"not a status byte", {7, 0, 0, 0}, false},
        {"never answers", {}, false},
        {"status but no reply bytes", {1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        preload(c.reply);
        if (c.hangUp) hangUp();
        uint8_t reply[4] = {};
        EXPECT_FALSE(socketRequest(socket, DEVICE_OP_READ, 4, 0, nullptr, 0, reply, 4));
        EXPECT_EQ(-1, socket.fd);
        // Removes the failed request's bytes so the check below sees only what a later request
        // would send.
        if (peer >= 0) sent(64);  // the failed request itself
        // Every later request fails without reaching the device.
        EXPECT_FALSE(selectRegister6());
        if (peer >= 0) {
            EXPECT_TRUE(sent(64).empty());
        }
    }
}

TEST_F(HandPlayedDevice, BytesBehindAReplyCloseTheConnection) {
    // More than the request asked for: the next request would take the
    // extra byte for its own status.
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        bool statusRead;  // a one-byte receive, else a send (status only)
    } cases[] = {
        {"a second status byte", {1, 1}, false},
        {"bytes after a refusal", {0, 1}, false},
        {"a reply one byte too long", {1, 0x40, 1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        preload(c.reply);
        uint8_t reply = 0x5A;
        if (c.statusRead) {
            EXPECT_FALSE(socketRequest(socket, DEVICE_OP_RECEIVE, REQ_PORT_STATUS, 1, nullptr, 0, &reply, 1));
        } else {
            EXPECT_FALSE(selectRegister6());
        }
        EXPECT_EQ(-1, socket.fd);
        sent(64);
        EXPECT_FALSE(selectRegister6());
        EXPECT_TRUE(sent(64).empty()) << "the next request was not sent";
    }
}

TEST_F(HandPlayedDevice, AWholeReplyStandsWhenTheDeviceHangsUpRightAfterIt) {
    // The device answers in full and then closes the connection (unplugged,
    // stopped): the answered request succeeds, the next one fails without
    // reaching anything.
    struct Case {
        const char *name;
        uint32_t op, a;
        std::vector<uint8_t> reply;  // status byte and reply bytes
        uint32_t replyLength;
        bool succeeds;
    } cases[] = {
        {"a send, status only", DEVICE_OP_SEND, REQ_SELECT_REGISTER, {1}, 0, true},
        {"a one-byte receive", DEVICE_OP_RECEIVE, REQ_PORT_STATUS, {1, 0x40}, 1, true},
        {"a four-byte read", DEVICE_OP_READ, 4, {1, 9, 8, 7, 6}, 4, true},
        {"a refusal", DEVICE_OP_RECEIVE, REQ_PORT_STATUS, {0}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        preload(c.reply);
        // The end of file behind the reply; the device end still takes the
        // request the reply answers.
        ASSERT_EQ(0, shutdown(peer, SHUT_WR));
        uint8_t payload = 6;
        uint8_t reply[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        const bool sends = c.op == DEVICE_OP_SEND;
        EXPECT_EQ(c.succeeds, socketRequest(socket, c.op, c.a, 1, sends ? &payload : nullptr, sends ? 1 : 0,
                                            c.replyLength ? reply : nullptr, c.replyLength));
        if (c.succeeds) {
            // c.reply[0] is the status byte, so reply byte i sits at index 1 + i.
            for (uint32_t i = 0; i < c.replyLength; ++i) EXPECT_EQ(c.reply[1 + i], reply[i]) << i;
        }
        EXPECT_EQ(-1, socket.fd);
        EXPECT_FALSE(selectRegister6());
    }
}

TEST_F(HandPlayedDevice, ADeviceThatHungUpRaisesNoSignal) {
    hangUp();
    uint8_t data[64] = {};
    // SIGPIPE would end the test program here.
    EXPECT_FALSE(socketRequest(socket, DEVICE_OP_WRITE, sizeof data, 0, data, sizeof data, nullptr, 0));
    EXPECT_EQ(-1, socket.fd);
}

TEST_F(HandPlayedDevice, ADeviceThatStopsReadingCannotHoldTheSenderForever) {
    // Far more than the socket buffers take: the send itself has to wait.
    std::vector<uint8_t> payload(8u << 20);
    EXPECT_FALSE(socketRequest(socket, DEVICE_OP_WRITE, static_cast<uint32_t>(payload.size()), 0,
                               payload.data(), static_cast<uint32_t>(payload.size()), nullptr, 0));
    EXPECT_EQ(-1, socket.fd);
}

// The register layer against a protocol server that misbehaves on purpose.
struct FaultyServer : ::testing::Test {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    sim::ScriptedDevice device;
    sim::Trace trace;
    std::unique_ptr<sim::ProtocolServer> server = std::make_unique<sim::ProtocolServer>();
    bool started = false;

    void SetUp() override {
        std::string error;
        started = sim::serverStart(*server, dir.path, 0, sim::scriptedDeviceOps(device), &trace, &error);
        ASSERT_TRUE(started) << error;
        ASSERT_TRUE(openDevice());
    }
    void TearDown() override {
        closeDevice();
        // deviceConnection() is process-wide, so a shortened timeout would carry into later tests
        // unless restored here.
        deviceConnection().replyTimeoutMs = DEVICE_REPLY_TIMEOUT_MS;
        stopServer();
    }
    void stopServer() {
        if (started) sim::serverStop(*server);
        started = false;
    }
    uint64_t requests() { return server->requestCount.load(); }
};

TEST_F(FaultyServer, RefusedRequestIs155AndTheConnectionStaysUsable) {
    device.registers[0x30] = 0x12;
    // Counted from the server's current request count, so the fault falls on a request
    // readRegister is about to make rather than on one already served.
    server->faults.failRequest = requests() + 2;
    uint8_t value = 0x99;
    // ERR_DEVICE_IO is the 155 of the test name; the output value stays untouched and a refusal
    // does not close the connection.
    EXPECT_EQ(ERR_DEVICE_IO, readRegister(0x30, &value));
    EXPECT_EQ(0x99, value);
    EXPECT_TRUE(deviceIsOpen());
    EXPECT_EQ(0, readRegister(0x30, &value));
    EXPECT_EQ(0x12, value);
}

TEST_F(FaultyServer, LostConnectionsFailEveryLaterRequestAtOnce) {
    enum Kind { Drop, Stall, ServerGone };
    for (Kind kind : {Drop, Stall, ServerGone}) {
        SCOPED_TRACE(kind == Drop ? "connection dropped" : kind == Stall ? "request never answered" : "server gone");
        // An earlier kind leaves the device closed, so each kind starts from a fresh connection.
        if (!deviceIsOpen()) {
            ASSERT_TRUE(openDevice());
        }
        deviceConnection().replyTimeoutMs = SHORT_TIMEOUT_MS;
        if (kind == Drop) server->faults.dropAtRequest = requests() + 2;
        // A stalled request only fails because the short timeout set above ends the wait.
        if (kind == Stall) server->faults.stallAtRequest = requests() + 2;
        // stopServer clears started, so the request counts below are skipped once the server is
        // gone.
        if (kind == ServerGone) stopServer();

        uint8_t value = 0x77;
        EXPECT_EQ(ERR_DEVICE_IO, readRegister(0x31, &value));
        EXPECT_EQ(0x77, value);
        EXPECT_FALSE(deviceIsOpen());

        // An unchanged request count after four more calls shows each one failed inside the
        // library without sending anything.
        uint64_t before = started ? requests() : 0;
        EXPECT_EQ(ERR_DEVICE_IO, writeRegister(0x31, 1));
        EXPECT_EQ(ERR_DEVICE_IO, wakeScanner());
        uint8_t buffer[16];
        EXPECT_EQ(ERR_DEVICE_IO, readRegisterStream(sizeof buffer, buffer, 0));
        // readPortStatus reports failure as -1 rather than as an error code.
        EXPECT_EQ(-1, readPortStatus());
        if (started) {
            EXPECT_EQ(before, requests()) << "nothing reached the device";
        }
    }
}

}  // namespace
