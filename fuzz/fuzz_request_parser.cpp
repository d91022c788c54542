// Fuzzes the virtual scanner's side of the device protocol: each input is
// the byte stream of one client (headers, payloads, bulk announcements,
// chip register and memory traffic, scan commands), played to the
// in-process virtual scanner on a fresh connection after a power cycle. The
// server must answer or drop the client, never crash, hang or leak, and
// keep serving other clients.
#include <string>

#include "fuzz_support.h"
#include "sim/virtual_scanner.h"

namespace {

sim::VirtualScanner *scanner = nullptr;
std::string socketPath;

// A well-behaved client after the fuzzed one: the server still answers.
void checkStillServing() {
    // select register 2, read it: two requests, two status bytes and a value
    const uint8_t probe[] = {1, 0, 0, 0, 0x83, 0, 0, 0, 1, 0, 0, 0, 2,
                             2, 0, 0, 0, 0x84, 0, 0, 0, 1, 0, 0, 0};
    size_t replies = fuzz_support::playStream(socketPath, probe, sizeof probe, 10000);
    FUZZ_CHECK(replies == 3, "a plain client got %zu reply bytes", replies);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    sim::VirtualScannerOptions options;
    options.speedFactor = sim::MAX_SPEED_FACTOR;
    std::string error;
    scanner = sim::startVirtualScanner(options, &error);
    FUZZ_CHECK(scanner != nullptr, "%s", error.c_str());
    socketPath = sim::virtualScannerDirectory(scanner) + "/do418z0";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::virtualPowerCycle(scanner);
    sim::traceClear(sim::virtualScannerTrace(scanner));
    fuzz_support::playStream(socketPath, data, size, 20000);
    checkStillServing();
    return 0;
}
