// do418z-simd: serves one virtual scanner on <dir>/do418z<N> until SIGINT or
// SIGTERM, then removes the socket and writes the trace file if asked.
// Options are parsed by getopt_long (a long-option table and one switch).
// Bad options exit with status 2 and one line naming the option; a
// document, directory, socket or trace file it cannot use with status 1 and
// a message naming what and why.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include "sim/document.h"
#include "sim/virtual_scanner.h"

namespace {

const char USAGE[] =
    "usage: do418z-simd [options]\n"
    "Serves a virtual scanner on the device socket <dir>/do418z<N> until it gets\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  -d, --dir DIR        device directory (default: $DO418Z_DEVICE_DIR, else\n"
    "                       /run/do418z; created when missing)\n"
    "  -i, --instance N     instance number 0..126 (default 0)\n"
    "      --document FILE  image on the glass: binary PNM (P4, P5, P6), PNG, JPEG\n"
    "                       or TIFF (default: the built-in test chart)\n"
    "      --dpi N          resolution of the document, 1..9600 (default: the one\n"
    "                       the file records, else 300)\n"
    "      --speed F        carriage and line timing run F times faster, F a whole\n"
    "                       number 1..1000000 (default 1)\n"
    "      --bus-rate R     bulk reads move at most R bytes per millisecond\n"
    "                       (default 0: unlimited)\n"
    "      --seed S         seed of the sensor's pixel spread and noise (default 1)\n"
    "      --trace FILE     write the request trace to FILE when stopping\n"
    "                       (exit status 1 when it cannot be written)\n"
    "      --tcp ADDR       also serve on TCP at 127.0.0.1:PORT or [::1]:PORT (port 0:\n"
    "                       a free one, printed); for Windows test programs under Wine\n"
    "  -n, --noiseless      no read noise: the same scan gives the same bytes every\n"
    "                       time (tests that compare images across processes)\n"
    "  -h, --help           this text\n"
    "\n"
    "A value follows its option as the next word or after '=' (--dpi=150);\n"
    "short options bundle (-ni5); \"--\" ends the options.\n"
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

// An option error: one line on standard error, status 2.
int usageError(const char *message, const char *value) {
    std::fprintf(stderr, "do418z-simd: %s%s%s (usage: do418z-simd --help)\n", message, value ? ": " : "",
                 value ? value : "");
    return 2;
}

// Options without a short form are numbered from here.
enum LongOnly : int { OPT_DOCUMENT = 256, OPT_DPI, OPT_SPEED, OPT_BUS_RATE, OPT_SEED, OPT_TRACE, OPT_TCP };

const char SHORT_OPTIONS[] = ":d:i:nh";  // leading ':': a missing value is told apart

const option LONG_OPTIONS[] = {
    {"dir", required_argument, nullptr, 'd'},
    {"instance", required_argument, nullptr, 'i'},
    {"document", required_argument, nullptr, OPT_DOCUMENT},
    {"dpi", required_argument, nullptr, OPT_DPI},
    {"speed", required_argument, nullptr, OPT_SPEED},
    {"bus-rate", required_argument, nullptr, OPT_BUS_RATE},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"tcp", required_argument, nullptr, OPT_TCP},
    {"noiseless", no_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: the long option getopt_long
// just read (without its value), else the short letter. Called only where
// the word just read is that option (an unknown long one, or one that
// lacks its value, which is always the last word).
std::string offender(char **argv, int optionChar) {
    const char *last = argv[optind - 1];
    if (optionChar == 0 || std::strncmp(last, "--", 2) == 0) {
        std::string word = last;
        return word.substr(0, word.find('='));
    }
    return std::string("-") + char(optionChar);
}

}  // namespace

int main(int argc, char **argv) {
    sim::VirtualScannerOptions options;
    const char *envDir = std::getenv("DO418Z_DEVICE_DIR");
    options.directory = envDir && *envDir ? envDir : "/run/do418z";

    opterr = 0;  // the messages below name the option and the problem on one line
    for (;;) {
        const int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (c == -1) break;
        unsigned long long n = 0;
        switch (c) {
        case 'h':
            std::fputs(USAGE, stdout);
            return 0;
        case 'n':
            options.noiseless = true;
            break;
        case 'd':
            if (!*optarg) return usageError("empty directory", nullptr);
            options.directory = optarg;
            break;
        case 'i':
            if (!parseNumber(optarg, 126, &n)) return usageError("bad instance (0..126)", optarg);
            options.instance = int(n);
            break;
        case OPT_DOCUMENT:
            options.documentPath = optarg;
            break;
        case OPT_DPI:
            if (!parseNumber(optarg, sim::MAX_DOCUMENT_DPI, &n) || n < sim::MIN_DOCUMENT_DPI)
                return usageError("bad dpi (1..9600)", optarg);
            options.documentDpi = uint32_t(n);
            break;
        case OPT_SPEED:
            if (!parseNumber(optarg, sim::MAX_SPEED_FACTOR, &n) || n == 0)
                return usageError("bad speed factor (a whole number 1..1000000)", optarg);
            options.speedFactor = uint32_t(n);
            break;
        case OPT_BUS_RATE:
            if (!parseNumber(optarg, 0xFFFFFFFFull, &n)) return usageError("bad bus rate", optarg);
            options.busRate = uint32_t(n);
            break;
        case OPT_SEED:
            if (!parseNumber(optarg, ~0ull, &n)) return usageError("bad seed", optarg);
            options.seed = n;
            break;
        case OPT_TRACE:
            options.traceFile = optarg;
            break;
        case OPT_TCP:
            options.tcpAddress = optarg;
            break;
        case ':':
            return usageError("missing value for", offender(argv, optopt).c_str());
        default:  // '?': unknown, ambiguous, or a value given to one that takes none
            if (optopt == 0) return usageError("unknown or ambiguous option", offender(argv, 0).c_str());
            if (std::strchr(SHORT_OPTIONS + 1, optopt) != nullptr)  // only a long form can carry "=value"
                return usageError("option takes no value", argv[optind - 1]);
            return usageError("unknown option", (std::string("-") + char(optopt)).c_str());
        }
    }
    if (optind < argc) return usageError("unexpected argument", argv[optind]);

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
    if (options.documentPath.empty())
        std::fprintf(stderr, "do418z-simd: the test chart at %u dpi\n", sim::virtualDocumentDpi(scanner));
    else
        std::fprintf(stderr, "do418z-simd: document %s at %u dpi%s\n", options.documentPath.c_str(),
                     sim::virtualDocumentDpi(scanner), options.documentDpi != 0 ? "" : " (from the file, else 300)");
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
