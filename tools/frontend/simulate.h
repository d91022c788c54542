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
    // Binary PNM, PNG, JPEG or TIFF on the glass; empty: the built-in test chart.
    std::string document;
    // The document's resolution. 0: the one its file records, 300 when it
    // records none (the test chart is drawn at 300).
    uint32_t documentDpi = 0;
    // Device timing runs this many times faster than the real scanner; the
    // default makes the scan as fast as the machine can produce lines.
    uint32_t speedFactor = 1000000;
};

struct Simulation {
    sim::VirtualScanner *scanner = nullptr;
    std::string directory;
};

// False with *error (a document that cannot be read, or whose recorded
// resolution cannot be used when none is given, ...).
bool startSimulation(Simulation &simulation, const SimulationOptions &options, std::string *error);
void stopSimulation(Simulation &simulation);

}  // namespace frontend
