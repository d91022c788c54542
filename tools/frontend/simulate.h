// The virtual scanner inside the front end's own process: started on a
// private temporary directory before the driver is loaded, with
// DO418Z_DEVICE_DIR pointed at it, and stopped (directory removed) at the end.
#pragma once
#include <cstdint>
#include <string>

namespace sim {
struct VirtualScanner;
}

namespace frontend {

struct SimulationOptions {
    std::string document;      // PNM or PNG on the glass; empty: the built-in test chart
    uint32_t documentDpi = 300;
    // Device timing runs this many times faster than the real scanner; the
    // default makes the scan as fast as the machine can produce lines.
    uint32_t speedFactor = 1000000;
};

struct Simulation {
    sim::VirtualScanner *scanner = nullptr;
    std::string directory;
};

// False with *error (a document that cannot be used, ...).
bool startSimulation(Simulation &simulation, const SimulationOptions &options, std::string *error);
void stopSimulation(Simulation &simulation);

}  // namespace frontend
