// The in-process virtual scanner of --simulate: a private directory, the
// device directory variable pointed at it for the driver about to be loaded.
#include "tools/frontend/simulate.h"

#include <cstdlib>

#include "sim/virtual_scanner.h"

namespace frontend {

bool startSimulation(Simulation &simulation, const SimulationOptions &options, std::string *error) {
    sim::VirtualScannerOptions settings;
    settings.documentPath = options.document;
    settings.documentDpi = options.documentDpi;
    settings.speedFactor = options.speedFactor;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(settings, error);
    if (scanner == nullptr) return false;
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

void simulationSetButton(Simulation &simulation, bool pressed) {
    if (simulation.scanner) sim::virtualSetButton(simulation.scanner, pressed);
}

}  // namespace frontend
