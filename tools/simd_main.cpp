// do418z-simd: serves one virtual scanner on <dir>/do418z<N> until SIGINT or
// SIGTERM, then removes the socket and writes the trace file if asked. Bad
// options exit with status 2, a document, directory, socket or trace file
// it cannot use with status 1, each with a message naming what and why.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <pthread.h>
#include <unistd.h>

#include "sim/virtual_scanner.h"

namespace {

const char USAGE[] =
    "usage: do418z-simd [options]\n"
    "Serves a virtual scanner on the device socket <dir>/do418z<N> until it gets\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --dir DIR        device directory (default: $DO418Z_DEVICE_DIR, else /run/do418z;\n"
    "                   created when missing)\n"
    "  --instance N     instance number 0..126 (default 0)\n"
    "  --document FILE  image on the glass: binary PNM (P4, P5, P6) or PNG\n"
    "                   (default: the built-in test chart)\n"
    "  --dpi N          resolution of the document image (default 300)\n"
    "  --speed F        carriage and line timing run F times faster, F a whole\n"
    "                   number 1..1000000 (default 1)\n"
    "  --bus-rate R     bulk reads move at most R bytes per millisecond\n"
    "                   (default 0: unlimited)\n"
    "  --seed S         seed of the sensor's pixel spread and noise (default 1)\n"
    "  --trace FILE     write the request trace to FILE when stopping\n"
    "                   (exit status 1 when it cannot be written)\n"
    "  --tcp ADDR       also serve on TCP at 127.0.0.1:PORT or [::1]:PORT (port 0:\n"
    "                   a free one, printed); for Windows test programs under Wine\n"
    "  --noiseless      no read noise: the same scan gives the same bytes every\n"
    "                   time (tests that compare images across processes)\n"
    "  --help           this text\n"
    "\n"
    "Signals: SIGUSR1 presses the front-panel button, SIGUSR2 releases it,\n"
    "SIGHUP closes the connection at its next request (an unplugged scanner),\n"
    "SIGINT and SIGTERM stop the daemon.\n";

bool parseNumber(const char *text, unsigned long long max, unsigned long long *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end || text[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

int usageError(const char *message, const char *value) {
    std::fprintf(stderr, "do418z-simd: %s%s%s\n%s", message, value ? ": " : "", value ? value : "", USAGE);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    sim::VirtualScannerOptions options;
    const char *envDir = std::getenv("DO418Z_DEVICE_DIR");
    options.directory = envDir && *envDir ? envDir : "/run/do418z";

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--noiseless") {
            options.noiseless = true;
            continue;
        }
        static const char *const TAKES_VALUE[] = {"--dir", "--instance", "--document", "--dpi",
                                                  "--speed", "--bus-rate", "--seed", "--trace", "--tcp"};
        bool known = false;
        for (const char *name : TAKES_VALUE) known = known || arg == name;
        if (!known) return usageError("unknown option", argv[i]);
        if (i + 1 >= argc) return usageError("missing value for", argv[i]);
        const char *value = argv[++i];
        unsigned long long n = 0;
        if (arg == "--dir") {
            if (!*value) return usageError("empty directory", nullptr);
            options.directory = value;
        } else if (arg == "--instance") {
            if (!parseNumber(value, 126, &n)) return usageError("bad instance (0..126)", value);
            options.instance = int(n);
        } else if (arg == "--document") {
            options.documentPath = value;
        } else if (arg == "--dpi") {
            if (!parseNumber(value, 4800, &n) || n == 0) return usageError("bad dpi (1..4800)", value);
            options.documentDpi = uint32_t(n);
        } else if (arg == "--speed") {
            if (!parseNumber(value, sim::MAX_SPEED_FACTOR, &n) || n == 0)
                return usageError("bad speed factor (a whole number 1..1000000)", value);
            options.speedFactor = uint32_t(n);
        } else if (arg == "--bus-rate") {
            if (!parseNumber(value, 0xFFFFFFFFull, &n)) return usageError("bad bus rate", value);
            options.busRate = uint32_t(n);
        } else if (arg == "--seed") {
            if (!parseNumber(value, ~0ull, &n)) return usageError("bad seed", value);
            options.seed = n;
        } else if (arg == "--trace") {
            options.traceFile = value;
        } else if (arg == "--tcp") {
            options.tcpAddress = value;
        }
    }

    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    if (ec) {
        std::fprintf(stderr, "do418z-simd: cannot create %s: %s\n", options.directory.c_str(),
                     ec.message().c_str());
        return 1;
    }

    // A trace file that cannot be written is found now, not after a long run.
    if (!options.traceFile.empty()) {
        std::FILE *trace = std::fopen(options.traceFile.c_str(), "w");
        if (!trace) {
            std::fprintf(stderr, "do418z-simd: cannot write the trace file %s: %s\n", options.traceFile.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::fclose(trace);
    }

    // Signals are blocked before the server thread starts so that only this
    // thread sees them, in sigwait.
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGINT);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGUSR1);
    sigaddset(&stopSet, SIGUSR2);
    sigaddset(&stopSet, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    sim::VirtualScanner *scanner = sim::startVirtualScanner(options, &error);
    if (!scanner) {
        std::fprintf(stderr, "do418z-simd: %s\n", error.c_str());
        return 1;
    }
    if (options.traceFile.empty()) {
        // nobody will read it: a long run would only grow it
        sim::Trace &trace = sim::virtualScannerTrace(scanner);
        std::lock_guard<std::mutex> guard(trace.lock);
        trace.enabled = false;
    }
    std::fprintf(stderr, "do418z-simd: serving %s/do418z%d\n", options.directory.c_str(), options.instance);
    if (!options.tcpAddress.empty())
        std::fprintf(stderr, "do418z-simd: serving tcp port %u\n", unsigned(sim::virtualScannerTcpPort(scanner)));

    // The control signals: SIGUSR1 presses the front-panel button, SIGUSR2
    // releases it, SIGHUP closes the connection at its next request (the
    // scanner unplugged); SIGINT and SIGTERM stop the daemon.
    int signal = 0;
    for (;;) {
        sigwait(&stopSet, &signal);
        if (signal == SIGUSR1 || signal == SIGUSR2) {
            sim::virtualSetButton(scanner, signal == SIGUSR1);
            std::fprintf(stderr, "do418z-simd: button %s\n", signal == SIGUSR1 ? "pressed" : "released");
        } else if (signal == SIGHUP) {
            sim::virtualDropAtNextRequest(scanner);
            std::fprintf(stderr, "do418z-simd: dropping the connection at the next request\n");
        } else {
            break;
        }
    }
    bool traced = sim::stopVirtualScannerChecked(scanner, &error);  // removes the socket, writes the trace
    std::fprintf(stderr, "do418z-simd: stopped (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    if (!traced) {
        std::fprintf(stderr, "do418z-simd: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
