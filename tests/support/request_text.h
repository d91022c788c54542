// Protocol requests of a server trace in a compact form that tests compare
// as strings: "send 83 [06]", "setup read mode 80 61440", "read 61440",
// "receive 84", with " failed" after a request answered status 0.
#pragma once
#include <cstdio>
#include <string>

#include "platform/linux/device_socket.h"
#include "link/bridge.h"
#include "sim/trace.h"

namespace testing_support {

inline std::string describeRequest(const sim::TraceEvent &event) {
    char text[96];
    if (event.op == DEVICE_OP_SEND && event.code == REQ_BULK_SETUP && event.bytes.size() == 8) {
        uint32_t count = event.bytes[4] | event.bytes[5] << 8 | event.bytes[6] << 16 |
                         static_cast<uint32_t>(event.bytes[7]) << 24;
        std::snprintf(text, sizeof text, "setup %s mode %02x %u", event.bytes[0] == 1 ? "write" : "read",
                      event.bytes[2], count);
    } else if (event.op == DEVICE_OP_SEND) {
        std::snprintf(text, sizeof text, "send %02x [%02x]", event.code,
                      event.bytes.empty() ? 0 : event.bytes[0]);
    } else if (event.op == DEVICE_OP_RECEIVE) {
        std::snprintf(text, sizeof text, "receive %02x", event.code);
    } else {
        std::snprintf(text, sizeof text, "%s %u", event.op == DEVICE_OP_WRITE ? "write" : "read", event.code);
    }
    std::string out = text;
    if (event.status != 1) out += " failed";
    return out;
}

}  // namespace testing_support
