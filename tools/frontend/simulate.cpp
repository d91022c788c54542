// The in-process virtual scanner of --simulate: a private directory, the
// device directory variable pointed at it for the driver about to be loaded.
#include "tools/frontend/simulate.h"

#include <cstdlib>
#include <mutex>

#include "sim/virtual_scanner.h"

namespace frontend {

bool startSimulation(Simulation &simulation, const SimulationOptions &options, std::string *error) {
    sim::VirtualScannerOptions settings;
    settings.documentPath = options.document;
    settings.documentDpi = options.documentDpi;
    settings.speedFactor = options.speedFactor;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(settings, error);
    if (scanner == nullptr) return false;
    {
        // The virtual scanner records every request for tests; a program
        // that scans page after page must not keep that record growing.
        sim::Trace &trace = sim::virtualScannerTrace(scanner);
        std::lock_guard<std::mutex> guard(trace.lock);
        trace.enabled = false;
    }
    simulation.scanner = scanner;
    simulation.directory = sim::virtualScannerDirectory(scanner);
    setenv("DO418Z_DEVICE_DIR", simulation.directory.c_str(), 1);
    return true;
}

void stopSimulation(Simulation &simulation) {
    if (simulation.scanner == nullptr) return;
    sim::stopVirtualScanner(simulation.scanner);
    simulation = Simulation{};
}

}  // namespace frontend
