// How long the calibration takes on a scanner that runs in real time: the
// virtual scanner at speed factor 1 (real line rate and carriage speed) and
// a bus of --bus-rate bytes per millisecond (default 1000, a full-speed USB
// bulk pipe), the library on the real tick clock. Runs InitializeScanner
// on a cold chip (the full path with its initial calibration) and then
// DoCalibration, and prints for each the device time from its first to its
// last chip event, the requests sent (and how many of them are status and
// FIFO level polls, which run back to back and so depend on the machine),
// the scan commands and the FIFO bytes read.
//   bench_calibration_timing [--bus-rate R] [--repeat N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/shared_state.h"
#include "do418z.h"
#include "sim/virtual_scanner.h"

namespace {

struct Figures {
    uint64_t deviceUs = 0;
    uint64_t requests = 0;
    uint64_t polls = 0;  // reads of the status and FIFO level registers
    uint64_t scans = 0;
    uint64_t fifoBytes = 0;
};

Figures figuresOf(const std::vector<sim::TraceEvent> &events) {
    Figures f;
    uint64_t first = 0, last = 0;
    bool any = false;
    for (const sim::TraceEvent &event : events) {
        if (event.kind != sim::TraceKind::Request && event.kind != sim::TraceKind::Note) {
            // The chip's events carry its time; the first and the last bound the call.
            if (!any) first = event.timeUs;
            any = true;
            last = event.timeUs;
        }
        if (event.kind == sim::TraceKind::Request) {
            ++f.requests;
        } else if (event.kind == sim::TraceKind::RegisterRead && (event.reg == 1 || event.reg == 2)) {
            ++f.polls;
        } else if (event.kind == sim::TraceKind::Command && event.value == 3) {
            ++f.scans;
        } else if (event.kind == sim::TraceKind::FifoRead) {
            f.fifoBytes += event.count;
        }
    }
    f.deviceUs = any ? last - first : 0;
    return f;
}

void print(const char *what, const Figures &f, int32_t result, uint32_t code) {
    std::printf("%s: result %d code %u\n  %.3f s device time, %llu requests (%llu of them status and "
                "level polls), %llu scans, %llu FIFO bytes\n",
                what, result, code, static_cast<double>(f.deviceUs) / 1e6,
                static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(f.polls),
                static_cast<unsigned long long>(f.scans), static_cast<unsigned long long>(f.fifoBytes));
}

uint32_t takeCode() {
    uint8_t a, b, c;
    uint32_t code = 0;
    GetScannerStatusEx(&a, &b, &c, &code);
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t busRate = 1000;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bus-rate") == 0 && i + 1 < argc) busRate = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--bus-rate R] [--repeat N]\n", argv[0]);
            return 2;
        }
    }
    sim::VirtualScannerOptions options;
    options.speedFactor = 1;
    options.busRate = busRate;
    std::string error;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
    if (scanner == nullptr) {
        std::fprintf(stderr, "virtual scanner: %s\n", error.c_str());
        return 1;
    }
    setenv("DO418Z_DEVICE_DIR", sim::virtualScannerDirectory(scanner).c_str(), 1);
    if (!processAttach()) {
        std::fprintf(stderr, "the library found no device\n");
        return 1;
    }
    std::printf("virtual scanner at speed 1, bus %u bytes/ms\n", busRate);
    sim::Trace &trace = sim::virtualScannerTrace(scanner);
    int failures = 0;
    for (int run = 0; run < repeat; ++run) {
        sim::virtualPowerCycle(scanner);
        sim::traceClear(trace);
        int32_t result = InitializeScanner();
        uint32_t code = takeCode();
        print("InitializeScanner, full path", figuresOf(sim::traceSnapshot(trace)), result, code);
        failures += result != 1;
        std::printf("  stripOffset %u, originY %u, fifoSpeed %u bytes/ms\n", shared().scan.stripOffset,
                    shared().scan.originY, shared().scan.fifoSpeed);

        sim::traceClear(trace);
        result = DoCalibration(0, 0, 0);
        code = takeCode();
        print("DoCalibration", figuresOf(sim::traceSnapshot(trace)), result, code);
        failures += result != 1;
    }
    processDetach();
    sim::stopVirtualScanner(scanner);
    return failures == 0 ? 0 : 1;
}
