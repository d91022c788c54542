// What the entry discipline costs a call: entering an idle device and
// leaving it again, in a process without the shared block (the atomic step
// alone) and in one attached to a device (the device hold taken and given
// back with it), next to one register request of the same process for scale.
// A call with a scan session open keeps the hold and only counts.
#include <benchmark/benchmark.h>

#include <string>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "link/bridge.h"
#include "sim/virtual_scanner.h"
#include "tests/support/test_support.h"

namespace {

void enterAndLeave(benchmark::State &state) {
    for (auto _ : state) {
        if (enterDeviceGuard() != 0) state.SkipWithError("refused");
        busyDecrement();
    }
}

// A virtual scanner served in this process, this process attached to it.
struct Attached {
    sim::VirtualScanner *scanner = nullptr;
    testing_support::DeviceDirScope *scope = nullptr;
    Attached() {
        sim::VirtualScannerOptions options;
        std::string error;
        scanner = sim::startVirtualScanner(options, &error);
        if (scanner == nullptr) return;
        scope = new testing_support::DeviceDirScope(sim::virtualScannerDirectory(scanner));
        if (!processAttach()) return;
    }
    ~Attached() {
        processDetach();
        delete scope;
        if (scanner) sim::stopVirtualScanner(scanner);
    }
};

void BM_EnterLeaveWithoutSharedBlock(benchmark::State &state) {
    processDetach();
    enterAndLeave(state);
}
BENCHMARK(BM_EnterLeaveWithoutSharedBlock);

void BM_EnterLeaveAttached(benchmark::State &state) {
    Attached attached;
    if (!process().attached) {
        state.SkipWithError("no device");
        return;
    }
    enterAndLeave(state);
}
BENCHMARK(BM_EnterLeaveAttached);

void BM_EnterLeaveInsideASession(benchmark::State &state) {
    Attached attached;
    if (!process().attached) {
        state.SkipWithError("no device");
        return;
    }
    scanIncrement();  // the session keeps the hold between calls
    for (auto _ : state) {
        busyIncrement();
        busyDecrement();
    }
    scanDecrement();
}
BENCHMARK(BM_EnterLeaveInsideASession);

void BM_OneRegisterRead(benchmark::State &state) {
    Attached attached;
    if (!process().attached) {
        state.SkipWithError("no device");
        return;
    }
    uint8_t value = 0;
    for (auto _ : state) {
        if (readRegister(2, &value) != 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_OneRegisterRead);

}  // namespace

BENCHMARK_MAIN();
