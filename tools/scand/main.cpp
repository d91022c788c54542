// do418z-scand: a driverless (eSCL) scan server and web page over the
// driver. Serves until SIGINT or SIGTERM; bad options exit with status 2, a
// scanner or address it cannot use with status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

#include "tools/scand/advertise.h"
#include "tools/scand/driver_engine.h"
#include "tools/scand/http_server.h"

namespace {

constexpr int DEFAULT_PORT = 8418;

const char USAGE[] =
    "usage: do418z-scand [options]\n"
    "Serves the scanner to driverless (eSCL) scanning clients at /eSCL/ and\n"
    "a web page for scanning at /.\n"
    "\n"
    "  --listen ADDR:PORT  address to listen on (default 127.0.0.1:8418; port 0\n"
    "                      takes a free port). Anything but a loopback address\n"
    "                      lets other machines scan: give it only on purpose\n"
    "  -d N                device instance 0..126 (default: the first that answers)\n"
    "  --simulate [FILE]   scan a virtual scanner in this process, FILE (PNM or\n"
    "                      PNG) on its glass (default: the built-in test chart)\n"
    "  --document-dpi N    resolution of the simulated document (default 300)\n"
    "  --advertise         announce the server by DNS-SD (_uscan._tcp) through\n"
    "                      the Avahi daemon when it runs\n"
    "  --idle-timeout S    cancel a job whose image nobody fetches for S seconds\n"
    "                      (default 30)\n"
    "  --help              this text\n";

int usageError(const std::string &message) {
    std::fprintf(stderr, "do418z-scand: %s\n%s", message.c_str(), USAGE);
    return 2;
}

bool parseWhole(const char *text, long min, long max, long *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end || v < min || v > max) return false;
    *out = v;
    return true;
}

bool parseListen(const std::string &text, std::string *host, int *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string h = text.substr(0, colon);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    long p;
    if (!parseWhole(text.c_str() + colon + 1, 0, 65535, &p)) return false;
    *host = h;
    *port = static_cast<int>(p);
    return true;
}

bool isLoopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;
    bool advertise = false;
    long idleSeconds = 30;
    scand::DriverEngineOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--listen") {
            const char *v = value("--listen");
            if (!v || !parseListen(v, &host, &port)) return usageError("--listen needs ADDR:PORT");
        } else if (a == "-d") {
            const char *v = value("-d");
            long n;
            if (!parseWhole(v, 0, 126, &n)) return usageError("-d needs an instance 0..126");
            options.instance = static_cast<int>(n);
        } else if (a == "--simulate") {
            options.simulate = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') options.document = argv[++i];
        } else if (a == "--document-dpi") {
            long n;
            if (!parseWhole(value("--document-dpi"), 1, 9600, &n)) return usageError("--document-dpi needs 1..9600");
            options.documentDpi = static_cast<uint32_t>(n);
        } else if (a == "--advertise") {
            advertise = true;
        } else if (a == "--idle-timeout") {
            if (!parseWhole(value("--idle-timeout"), 1, 86400, &idleSeconds))
                return usageError("--idle-timeout needs 1..86400 seconds");
        } else {
            return usageError("unknown option " + a);
        }
    }
    if (options.simulate && options.instance >= 0) return usageError("-d and --simulate exclude each other");

    // Every thread started from here on leaves SIGINT and SIGTERM to the
    // watcher below, and a client that goes away never kills the server.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    scand::DriverEngine engine;
    if (!scand::driverEngineOpen(engine, options, &error)) {
        std::fprintf(stderr, "do418z-scand: %s\n", error.c_str());
        return 1;
    }
    scand::JobBoard board;
    board.engine = scand::driverScanEngine(engine);
    board.device = scand::driverEngineDescribe(engine);
    board.limits.idleLimitMs = static_cast<uint32_t>(idleSeconds * 1000);
    scand::HttpServer http;
    if (!scand::httpBind(http, board, host, port, &error)) {
        std::fprintf(stderr, "do418z-scand: %s\n", error.c_str());
        scand::driverEngineClose(engine);
        return 1;
    }
    scand::boardStart(board);
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("do418z-scand: %s %s at http://%s:%d/ (eSCL at /eSCL/)\n", board.device.make.c_str(),
                board.device.model.c_str(), shown.c_str(), http.port);
    if (!isLoopback(host)) std::printf("do418z-scand: listening beyond the loopback: other machines can scan\n");
    scand::Advertiser *advertiser = nullptr;
    if (advertise) {
        std::string message;
        advertiser = scand::advertiseStart(board.device, http.port, &message);
        std::printf("do418z-scand: %s\n", message.c_str());
    }
    std::fflush(stdout);

    std::thread watcher([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        scand::boardShutdown(board);
        scand::httpStop(http);
    });
    scand::httpServe(http);
    // Served out (a signal, or the listener failed): wake the watcher if it
    // still waits, then take everything down in order.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    scand::advertiseStop(advertiser);
    scand::boardStop(board);
    scand::driverEngineClose(engine);
    return 0;
}
