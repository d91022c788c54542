// do418z-scand: a driverless (eSCL) scan server and web page over the
// driver. Serves until SIGINT or SIGTERM; bad options exit with status 2, a
// scanner or address it cannot use with status 1.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "tools/scand/advertise.h"
#include "tools/scand/driver_engine.h"
#include "tools/scand/http_server.h"

namespace {

// The port used when --listen is not given; it matches the one shown in USAGE.
constexpr int DEFAULT_PORT = 8418;

const char USAGE[] =
    "usage: do418z-scand [options]\n"
    "Serves the scanner to driverless (eSCL) scanning clients at /eSCL/ and\n"
    "a web page for scanning at /.\n"
    "\n"
    "  -l, --listen=ADDR:PORT  numeric address to listen on (default\n"
    "                      127.0.0.1:8418; [::1]:P and [::]:P for IPv6, [::]\n"
    "                      taking IPv4 clients too; port 0 takes a free port).\n"
    "                      Anything but a loopback address lets other machines\n"
    "                      scan: give it only on purpose\n"
    "  -d, --device=N      device instance 0..126 (default: the first that answers)\n"
    "      --simulate[=FILE]  scan a virtual scanner in this process, FILE (PNM or\n"
    "                      PNG) on its glass (default: the built-in test chart);\n"
    "                      \"--simulate FILE\" works too\n"
    "      --document-dpi=N  resolution of the simulated document, 0..9600 (default\n"
    "                      0: the file's own, 300 when it carries none)\n"
    "      --advertise     announce the server by DNS-SD (_uscan._tcp) through\n"
    "                      the Avahi daemon when it runs\n"
    "      --allow-host=NAME  serve requests naming NAME as their Host as well\n"
    "                      (repeatable; the loopback names and the address\n"
    "                      listened on are always served)\n"
    "      --idle-timeout=S  cancel a job whose image nobody fetches for S seconds\n"
    "                      (default 30)\n"
    "Limits on clients (over one: 411, 413, 431 or a closed connection):\n"
    "      --max-connections=N   connections at once (default 256)\n"
    "      --max-per-address=N   connections at once from one address (default 32)\n"
    "      --head-timeout=S      seconds to send a request head (default 10)\n"
    "      --body-timeout=S      seconds to send a request body (default 10)\n"
    "      --keepalive-timeout=S seconds a connection may idle (default 15)\n"
    "      --max-header-bytes=N  bytes of a request head (default 8192)\n"
    "      --max-header-lines=N  header fields of a request (default 64)\n"
    "      --max-body-bytes=N    bytes of scan settings (default 65536)\n"
    "  -h, --help          this text\n";

// Prints the message and the help hint to standard error, then returns 2 so that a caller can
// write `return usageError(...)` and hand the exit status straight back to main.
int usageError(const std::string &message) {
    std::fprintf(stderr, "do418z-scand: %s\nTry 'do418z-scand --help' for more information.\n", message.c_str());
    return 2;
}

// Accepts only a whole decimal number in [min, max] that fills the entire text. strtol must
// consume every character, set no errno (overflow gives ERANGE), and land in range. For example,
// "12x" stops at 'x' and fails, and "-5" with min 0 fails the range check. *out is written only on
// success.
bool parseWhole(const char *text, long min, long max, long *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (*end || errno || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseListen(const std::string &text, std::string *host, int *port) {
    // Splitting at the last colon lets a bracketed IPv6 host keep its own colons. "[::1]:8418"
    // gives the host "[::1]" and the port "8418". A leading colon (":80", no host) is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    // Brackets are stripped only when something sits between them, so "[::]" becomes "::". An
    // unbracketed host that still holds a colon, as in "::1:80", is refused because its port
    // boundary is ambiguous.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    else if (h.find(':') != std::string::npos) return false;  // IPv6 needs brackets
    long p;
    // Port 0 is allowed here; it asks the server for a free port.
    if (!parseWhole(text.c_str() + colon + 1, 0, 65535, &p)) return false;
    *host = h;
    *port = static_cast<int>(p);
    return true;
}

// Numbering starts at 256 so that these values never collide with a short option letter returned
// by getopt_long.
enum LongOnly {
    OPT_SIMULATE = 256, OPT_DOCUMENT_DPI, OPT_ADVERTISE, OPT_IDLE, OPT_ALLOW_HOST, OPT_MAX_CONNECTIONS,
    OPT_MAX_PER_ADDRESS, OPT_HEAD_TIMEOUT, OPT_BODY_TIMEOUT, OPT_KEEPALIVE, OPT_HEADER_BYTES, OPT_HEADER_LINES,
    OPT_BODY_BYTES
};

// getopt_long requires the all-zero entry at the end of this table.
const option LONG_OPTIONS[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"device", required_argument, nullptr, 'd'},
    {"simulate", optional_argument, nullptr, OPT_SIMULATE},
    {"document-dpi", required_argument, nullptr, OPT_DOCUMENT_DPI},
    {"advertise", no_argument, nullptr, OPT_ADVERTISE},
    {"idle-timeout", required_argument, nullptr, OPT_IDLE},
    {"allow-host", required_argument, nullptr, OPT_ALLOW_HOST},
    {"max-connections", required_argument, nullptr, OPT_MAX_CONNECTIONS},
    {"max-per-address", required_argument, nullptr, OPT_MAX_PER_ADDRESS},
    {"head-timeout", required_argument, nullptr, OPT_HEAD_TIMEOUT},
    {"body-timeout", required_argument, nullptr, OPT_BODY_TIMEOUT},
    {"keepalive-timeout", required_argument, nullptr, OPT_KEEPALIVE},
    {"max-header-bytes", required_argument, nullptr, OPT_HEADER_BYTES},
    {"max-header-lines", required_argument, nullptr, OPT_HEADER_LINES},
    {"max-body-bytes", required_argument, nullptr, OPT_BODY_BYTES},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Defaults are used for anything the command line leaves out; parseOptions overwrites only the
// fields whose options appear.
struct Settings {
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;
    bool advertise = false;
    long idleSeconds = 30;
    scand::DriverEngineOptions engine;
    scand::HttpLimits limits;
    std::vector<std::string> allowHosts;
};

// A whole number option in [min, max] into *target; false with the usage error given.
template <typename T>
bool numberOption(const char *name, long min, long max, T *target, int *status) {
    // The range is checked on the long value before the cast to T. On failure, *status receives
    // usageError's 2 and the caller returns it.
    long v;
    if (!parseWhole(optarg, min, max, &v)) {
        *status = usageError(std::string("--") + name + " needs a whole number " + std::to_string(min) + ".." +
                             std::to_string(max));
        return false;
    }
    *target = static_cast<T>(v);
    return true;
}

// Reads the command line the GNU way; -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Settings *s) {
    // This silences getopt_long's own messages; every error is reported once, through usageError.
    opterr = 0;
    int status = 0;
    bool simulateBare = false;  // --simulate without "=FILE"
    for (;;) {
        int longIndex = -1;
        // The leading ':' makes a missing value come back as ':' rather than '?', so the two
        // errors get different messages below.
        int c = getopt_long(argc, argv, ":l:d:h", LONG_OPTIONS, &longIndex);
        if (c == -1) break;
        long n;
        switch (c) {
        // Help is printed to standard output and exits with status 0 before anything is opened.
        case 'h': std::fputs(USAGE, stdout); return 0;
        case 'l':
            if (!parseListen(optarg, &s->host, &s->port)) return usageError("--listen needs ADDR:PORT");
            break;
        case 'd':
            if (!parseWhole(optarg, 0, 126, &n)) return usageError("-d needs an instance 0..126");
            s->engine.instance = static_cast<int>(n);
            break;
        case OPT_SIMULATE:
            s->engine.simulate = true;
            // With optional_argument, optarg is set only for "--simulate=FILE". A following word
            // is left as an operand, which is handled after the loop.
            if (optarg) s->engine.document = optarg;
            else simulateBare = true;
            break;
        case OPT_DOCUMENT_DPI:
            if (!numberOption("document-dpi", 0, 9600, &s->engine.documentDpi, &status)) return status;
            break;
        case OPT_ADVERTISE: s->advertise = true; break;
        case OPT_IDLE:
            // The upper bound of 86400 seconds becomes 86,400,000 ms in main, which still fits the
            // board's uint32_t idle limit.
            if (!numberOption("idle-timeout", 1, 86400, &s->idleSeconds, &status)) return status;
            break;
        case OPT_ALLOW_HOST:
            // Refuses an empty name and any name containing a space, a tab, '/' or '@'.
            if (!*optarg || std::strpbrk(optarg, " \t/@")) return usageError("--allow-host needs a host name");
            s->allowHosts.push_back(optarg);
            break;
        case OPT_MAX_CONNECTIONS:
            if (!numberOption("max-connections", 1, 10000, &s->limits.maxConnections, &status)) return status;
            break;
        case OPT_MAX_PER_ADDRESS:
            if (!numberOption("max-per-address", 1, 10000, &s->limits.maxPerAddress, &status)) return status;
            break;
        case OPT_HEAD_TIMEOUT:
            if (!numberOption("head-timeout", 1, 3600, &s->limits.headSeconds, &status)) return status;
            break;
        case OPT_BODY_TIMEOUT:
            if (!numberOption("body-timeout", 1, 3600, &s->limits.bodySeconds, &status)) return status;
            break;
        case OPT_KEEPALIVE:
            if (!numberOption("keepalive-timeout", 1, 3600, &s->limits.idleSeconds, &status)) return status;
            break;
        case OPT_HEADER_BYTES:
            if (!numberOption("max-header-bytes", 1024, 1 << 20, &s->limits.maxHeaderBytes, &status)) return status;
            break;
        case OPT_HEADER_LINES:
            if (!numberOption("max-header-lines", 8, 10000, &s->limits.maxHeaderLines, &status)) return status;
            break;
        case OPT_BODY_BYTES:
            if (!numberOption("max-body-bytes", 1024, 16 << 20, &s->limits.maxBodyBytes, &status)) return status;
            break;
        // argv[optind - 1] is the word that lacked its value, such as "--listen".
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default:
            // A nonzero optopt below 256 is a short letter, shown as "-x". Otherwise the word
            // itself is shown: optopt is 0 for an unknown long option, and it is this file's value
            // (256 or more) for a long option given a value it does not take.
            return usageError("unknown option " + std::string(optopt && optopt < 256 ? std::string("-") + char(optopt)
                                                                                   : std::string(argv[optind - 1])));
        }
    }
    // "--simulate FILE": the one argument after the options is the document.
    if (optind < argc && simulateBare && s->engine.document.empty() && optind + 1 == argc) {
        // This runs only when --simulate came without "=FILE", no document is set yet, and exactly
        // one word remains. For example, "--simulate chart.png" makes chart.png the document.
        s->engine.document = argv[optind++];
    }
    // Any other leftover word, or more than one leftover after a bare --simulate, is refused.
    if (optind < argc) return usageError(std::string("unexpected argument ") + argv[optind]);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    int parsed = parseOptions(argc, argv, &settings);
    // A non-negative result is a finished run: 0 after --help, 2 after a bad option.
    if (parsed >= 0) return parsed;
    std::string &host = settings.host;
    int port = settings.port;
    bool advertise = settings.advertise;
    long idleSeconds = settings.idleSeconds;
    scand::DriverEngineOptions &options = settings.engine;
    // A chosen device instance together with a simulated scanner is refused as a usage error, with
    // status 2.
    if (options.simulate && options.instance >= 0) return usageError("-d and --simulate exclude each other");

    // Every thread started from here on leaves SIGINT and SIGTERM to the
    // watcher below, and a client that goes away never kills the server.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads created later inherit this mask, so SIGINT and SIGTERM reach the process only
    // through the watcher's sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The address first: a port in use is refused before the scanner is
    // touched (another server may be scanning with it).
    std::string error;
    scand::JobBoard board;
    scand::HttpServer http;
    http.limits = settings.limits;
    http.allowHosts = settings.allowHosts;
    // The board is passed to the HTTP server at bind time. A failed bind exits with status 1
    // before the driver is opened.
    if (!scand::httpBind(http, board, host, port, &error)) {
        std::fprintf(stderr, "do418z-scand: %s\n", error.c_str());
        return 1;
    }
    scand::DriverEngine engine;
    if (!scand::driverEngineOpen(engine, options, &error)) {
        std::fprintf(stderr, "do418z-scand: %s\n", error.c_str());
        return 1;
    }
    // The engine and the description must be set before boardStart, because the board's threads
    // start running from that call.
    board.engine = scand::driverScanEngine(engine);
    board.device = scand::driverEngineDescribe(engine);
    board.limits.idleLimitMs = static_cast<uint32_t>(idleSeconds * 1000);
    scand::boardStart(board);
    // An IPv6 host is bracketed for the URL, so "::1" is shown as "[::1]". The port printed is
    // http.port, not the requested port.
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("do418z-scand: %s %s at http://%s:%d/ (eSCL at /eSCL/)\n", board.device.make.c_str(),
                board.device.model.c_str(), shown.c_str(), http.port);
    if (!scand::isLoopbackAddress(host)) std::printf("do418z-scand: listening beyond the loopback: other machines can scan\n");
    scand::Advertiser *advertiser = nullptr;
    if (advertise) {
        std::string message;
        advertiser = scand::advertiseStart(board.device, http.port, scand::advertiseFamilies(http.host, http.dualStack), &message);
        std::printf("do418z-scand: %s\n", message.c_str());
    }
    std::fflush(stdout);

    // The board is shut down first, so that a response streaming a file ends. Only then is the
    // HTTP server stopped, which lets httpServe return.
    std::thread watcher([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        scand::boardShutdown(board);
        scand::httpStop(http);
    });
    // httpServe blocks on this thread until the server is stopped. Its result becomes the exit
    // status.
    bool served = scand::httpServe(http);
    // Served out (a signal, or the server did not start): wake the watcher
    // if it still waits, then take everything down in order.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    scand::advertiseStop(advertiser);
    // boardStop waits for the scan to stop before the driver engine that the scan calls into is
    // closed.
    scand::boardStop(board);
    scand::driverEngineClose(engine);
    return served ? 0 : 1;
}
