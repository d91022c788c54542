// The scan server's way to the scanner: the driver library loaded as every
// front end loads it (exported entry points only), optionally over a virtual
// scanner in this process, and a scan engine for the job board that runs the
// front end's scan loop into its image writers.
#pragma once
#include <cstdint>
#include <string>

#include "do418z.h"
#include "tools/frontend/driver_api.h"
#include "tools/frontend/simulate.h"
#include "tools/scand/escl_xml.h"
#include "tools/scand/job_board.h"

namespace scand {

struct DriverEngineOptions {
    int instance = -1;            // -1: the first instance that answers
    bool simulate = false;        // a virtual scanner in this process
    std::string document;         // its document (empty: the test chart)
    uint32_t documentDpi = 300;
    std::string libraryPath;      // empty: the driver the front end would load
};

struct DriverEngine {
    frontend::DriverApi api;
    frontend::Simulation simulation;
    CapabilityRecordEx capability{};
    int instance = 0;
};

// Starts the virtual scanner when asked, loads the driver, initialises the
// scanner and reads its capabilities. False with *error; nothing is left
// running then.
bool driverEngineOpen(DriverEngine &engine, const DriverEngineOptions &options, std::string *error);
void driverEngineClose(DriverEngine &engine);

// What the server offers, from the capability record.
DeviceDescription driverEngineDescribe(const DriverEngine &engine);
ScanEngine driverScanEngine(DriverEngine &engine);

}  // namespace scand
