// The virtual scanner's loopback TCP listener (do418z-simd --tcp), which the
// Windows tests under Wine use: the same device protocol and the same device
// as the Unix socket, and numeric loopback addresses only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/virtual_scanner.h"
#include "support/protocol_client.h"
#include "support/test_support.h"

namespace {

using testing_support::ProtocolClient;
using testing_support::TempDir;

int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SimTcp, ServesTheSameDeviceAsTheUnixSocket) {
    TempDir dir;
    sim::VirtualScannerOptions options;
    options.directory = dir.path;
    options.tcpAddress = "127.0.0.1:0";
    std::string error;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
    ASSERT_NE(nullptr, scanner) << error;
    const uint16_t port = sim::virtualScannerTcpPort(scanner);
    ASSERT_NE(0, port);

    ProtocolClient local, tcp;
    ASSERT_TRUE(local.connect(dir.path));
    tcp.fd = connectLoopback(port);
    ASSERT_GE(tcp.fd, 0);

    // On-board memory written through one transport reads back through the
    // other, chunked and announced the same way.
    std::vector<uint8_t> written(70000), read(70000, 0);
    for (size_t i = 0; i < written.size(); ++i) written[i] = uint8_t(i * 7 + 3);
    ASSERT_TRUE(local.wake());
    ASSERT_TRUE(local.writeMemory(0, 0x0100, written.data(), uint32_t(written.size())));
    ASSERT_TRUE(tcp.readMemory(0, 0x0100, read.data(), uint32_t(read.size())));
    EXPECT_EQ(written, read);

    // The protocol's rules hold on TCP too: a read nobody announced is
    // refused, and the connection goes on.
    uint8_t buffer[8];
    EXPECT_EQ(0, tcp.request(4, sizeof buffer, 0, nullptr, 0, buffer, sizeof buffer));
    EXPECT_GE(tcp.receive(0x8A), 0);
    sim::stopVirtualScanner(scanner);

    // Stopped: nothing listens on the port any more.
    int late = connectLoopback(port);
    EXPECT_LT(late, 0);
    if (late >= 0) ::close(late);
}

TEST(SimTcp, OnlyNumericLoopbackAddressesWithAPort) {
    const char *const refused[] = {"localhost:0",     "0.0.0.0:0",      "192.0.2.1:0", "127.0.0.1",
                                   "127.0.0.1:65536", "127.0.0.1:port", "127.0.0.1:", "::1:0"};
    for (const char *address : refused) {
        SCOPED_TRACE(address);
        TempDir dir;
        sim::VirtualScannerOptions options;
        options.directory = dir.path;
        options.tcpAddress = address;
        std::string error;
        sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
        EXPECT_EQ(nullptr, scanner);
        EXPECT_FALSE(error.empty());
        if (scanner != nullptr) sim::stopVirtualScanner(scanner);
    }
}

}  // namespace
