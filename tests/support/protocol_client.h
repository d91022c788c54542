// A small client of the device protocol for tests that talk to a device
// server directly: connect, bridge requests, chip register access and
// register streams announced by 0x82 setups in chunks of at most 61440
// bytes. It shares no code with the library on purpose.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

struct ProtocolClient {
    int fd = -1;

    ProtocolClient() = default;
    ProtocolClient(const ProtocolClient &) = delete;
    ProtocolClient &operator=(const ProtocolClient &) = delete;
    ~ProtocolClient() { close(); }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Connects to <directory>/do418z<instance>.
    bool connect(const std::string &directory, int instance = 0) {
        close();
        std::string path = directory + "/do418z" + std::to_string(instance);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    bool sendAll(const uint8_t *data, size_t count) {
        while (count) {
            ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            count -= size_t(n);
        }
        return true;
    }

    bool receiveAll(uint8_t *data, size_t count) {
        while (count) {
            ssize_t n = ::recv(fd, data, count, 0);
            if (n <= 0) return false;
            data += n;
            count -= size_t(n);
        }
        return true;
    }

    // One request: header, payload; then the status byte and, after status
    // 1, replyCount bytes. Returns the status, or -1 when the connection broke.
    int request(uint32_t op, uint32_t a, uint32_t b, const uint8_t *payload, size_t payloadCount,
                uint8_t *reply, size_t replyCount) {
        if (fd < 0) return -1;
        uint8_t header[12];
        const uint32_t fields[3] = {op, a, b};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) header[4 * i + k] = uint8_t(fields[i] >> (8 * k));
        std::vector<uint8_t> message(header, header + 12);
        if (payloadCount) message.insert(message.end(), payload, payload + payloadCount);
        if (!sendAll(message.data(), message.size())) return -1;
        uint8_t status = 0;
        if (!receiveAll(&status, 1)) return -1;
        if (status == 1 && replyCount && !receiveAll(reply, replyCount)) return -1;
        return status;
    }

    bool send(uint8_t code, uint8_t value) { return request(1, code, 1, &value, 1, nullptr, 0) == 1; }

    // The byte, or -1 when the request failed.
    int receive(uint8_t code) {
        uint8_t value = 0;
        return request(2, code, 1, nullptr, 0, &value, 1) == 1 ? value : -1;
    }

    bool writeRegister(uint8_t reg, uint8_t value) { return send(0x83, reg) && send(0x85, value); }
    int readRegister(uint8_t reg) { return send(0x83, reg) ? receive(0x84) : -1; }

    bool setup(uint8_t direction, uint32_t count) {
        uint8_t record[8] = {direction, 0, 0x80, 0, uint8_t(count), uint8_t(count >> 8),
                             uint8_t(count >> 16), uint8_t(count >> 24)};
        return request(1, 0x82, 8, record, 8, nullptr, 0) == 1;
    }

    bool writeStream(uint8_t reg, const uint8_t *data, uint32_t count) {
        if (!send(0x83, reg)) return false;
        do {
            uint32_t chunk = count > 61440 ? 61440 : count;
            if (!setup(1, chunk) || request(3, chunk, 0, data, chunk, nullptr, 0) != 1) return false;
            data += chunk;
            count -= chunk;
        } while (count);
        return true;
    }

    bool readStream(uint8_t reg, uint8_t *data, uint32_t count) {
        if (!send(0x83, reg)) return false;
        do {
            uint32_t chunk = count > 61440 ? 61440 : count;
            if (!setup(0, chunk) || request(4, chunk, 0, nullptr, 0, data, chunk) != 1) return false;
            data += chunk;
            count -= chunk;
        } while (count);
        return true;
    }

    // The bridge's ready handshake and the wake-up key, as the hardware wants them.
    bool wake() {
        return send(0x8B, 0x00) && send(0x8B, 0x40) && send(0x88, 0x99) && send(0x88, 0x66) &&
               send(0x88, 0xCC) && send(0x88, 0x33);
    }

    // Memory window (registers 3, 4, 5) then a stream through register 6.
    bool writeMemory(uint8_t select, uint16_t address, const uint8_t *data, uint32_t count) {
        return writeRegister(3, select) && writeRegister(4, uint8_t((address >> 8) & 0x1F)) &&
               writeRegister(5, uint8_t(address)) && writeStream(6, data, count);
    }
    bool readMemory(uint8_t select, uint16_t address, uint8_t *data, uint32_t count) {
        return writeRegister(3, select) && writeRegister(4, uint8_t(((address >> 8) & 0x1F) | 0x20)) &&
               writeRegister(5, uint8_t(address)) && readStream(6, data, count);
    }

    bool writePair(uint8_t reg, uint16_t value) {
        return writeRegister(reg, uint8_t(value >> 8)) && writeRegister(uint8_t(reg + 1), uint8_t(value));
    }
};

}  // namespace testing_support
