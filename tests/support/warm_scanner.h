// A warm chip with its carriage at home behind a socket (a scripted device
// whose register 2 reads "home" and register 105 "initialised"), this
// process attached to it on a virtual clock, and the shared scan state as
// after a bring-up that found the glass origin 234/1200 inch from home and a
// FIFO of 600 bytes/ms: the inputs of the scan setup's reference values.
// Both colour records count as calibrated, so a scan setup goes straight on.
#pragma once
#include <mutex>
#include <string>

#include "api/shared_state.h"
#include "bringup/bringup.h"
#include "sim/protocol_server.h"
#include "sim/scripted_device.h"
#include "support/test_support.h"

namespace testing_support {

struct WarmScanner {
    TempDir dir;
    DeviceDirScope scope{dir.path};
    VirtualClock clock;
    sim::ScriptedDevice device;
    sim::Trace trace;
    sim::ProtocolServer server;
    bool ready = false;

    WarmScanner() {
        device.readHook = [](uint8_t reg, uint8_t *value) {
            if (reg == 2) { *value = 0x02; return true; }
            if (reg == 105) { *value = 0x08; return true; }
            return false;
        };
        std::string error;
        if (!sim::serverStart(server, dir.path, 0, sim::scriptedDeviceOps(device), &trace, &error)) return;
        if (!processAttach()) return;
        resetSharedScanState();
        shared().scan.originY = 234;
        shared().scan.fifoSpeed = 600;
        shared().calibrationArea[0].calibratedCode = 4;
        shared().calibrationArea[1].calibratedCode = 8;
        ready = true;
    }
    ~WarmScanner() {
        processDetach();
        sim::serverStop(server);
    }
    uint8_t chipRegister(uint8_t reg) {
        std::lock_guard<std::mutex> guard(device.lock);
        return device.registers[reg];
    }
};

}  // namespace testing_support
