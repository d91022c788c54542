// do418z-scan: a command-line front end of the DO418Z driver. It loads
// libdo418z.so at run time like any front end and drives it through the
// exported entry points (tools/frontend), writing the image line by line as
// the driver delivers it. Files are written under a temporary name in the
// target directory and renamed when complete, so a failed or interrupted
// scan leaves nothing behind.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/frontend/driver_api.h"
#include "tools/frontend/error_text.h"
#include "tools/frontend/image_writer.h"
#include "tools/frontend/scan_runner.h"
#include "tools/frontend/simulate.h"
#include "tools/scan/scan_options.h"

namespace {

const char VERSION[] = "1.0.0";
constexpr uint32_t BUTTON_POLL_MS = 100;

std::atomic<bool> stopRequested{false};

void onStopSignal(int) {
    stopRequested.store(true);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int fail(int status, const std::string &message) {
    std::fprintf(stderr, "do418z-scan: %s\n", message.c_str());
    return status;
}

// The progress bar: redrawn in place on a terminal, a plain line per tenth
// of the scan otherwise.
struct Progress {
    bool enabled = false;
    bool terminal = false;
    uint32_t scan = 1, scans = 1;
    int lastTenth = -1;
    uint64_t firstBytes = 0;
    std::chrono::steady_clock::time_point first;

    void begin(uint32_t number, uint32_t count) {
        scan = number;
        scans = count;
        lastTenth = -1;
        firstBytes = 0;
    }
    void update(uint64_t done, uint64_t total) {
        if (!enabled || total == 0) return;
        // The rate counts from the first piece: setting up and calibrating
        // before it are not data.
        auto now = std::chrono::steady_clock::now();
        if (firstBytes == 0) {
            firstBytes = done;
            first = now;
        }
        double seconds = std::chrono::duration<double>(now - first).count();
        double rate = seconds > 0 ? (done - firstBytes) / seconds / 1e6 : 0;
        int percent = static_cast<int>(done * 100 / total);
        char prefix[32] = "";
        if (scans > 1) std::snprintf(prefix, sizeof prefix, "scan %u/%u ", scan, scans);
        if (terminal) {
            const int width = 30;
            int filled = static_cast<int>(done * width / total);
            std::fprintf(stderr, "\r%s[%.*s%*s] %3d%%  %.1f of %.1f MB  %.1f MB/s ", prefix, filled,
                         "##############################", width - filled, "", percent, done / 1e6, total / 1e6,
                         rate);
            if (done == total) std::fputc('\n', stderr);
        } else {
            int tenth = percent / 10;
            if (tenth == lastTenth) return;
            lastTenth = tenth;
            std::fprintf(stderr, "%sprogress %d%%  %.1f of %.1f MB  %.1f MB/s\n", prefix, percent, done / 1e6,
                         total / 1e6, rate);
        }
        std::fflush(stderr);
    }
    void interrupted() {
        if (enabled && terminal) std::fputc('\n', stderr);
    }
};

// One output file under a temporary name beside its final place.
struct OutputFile {
    std::string finalPath;
    std::string tempPath;
    FILE *file = nullptr;

    bool open(const std::string &path, std::string *error) {
        finalPath = path;
        size_t slash = path.rfind('/');
        std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::vector<char> pattern(directory.begin(), directory.end());
        std::string rest = "/." + base + ".part-XXXXXX";
        pattern.insert(pattern.end(), rest.begin(), rest.end());
        pattern.push_back('\0');
        int fd = mkstemp(pattern.data());
        if (fd < 0) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        tempPath = pattern.data();
        fchmod(fd, 0666 & ~currentUmask());
        file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            discard();
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    static mode_t currentUmask() {
        mode_t mask = umask(0);
        umask(mask);
        return mask;
    }
    bool commit(std::string *error) {
        bool ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
        ok = std::fclose(file) == 0 && ok;
        file = nullptr;
        if (ok && std::rename(tempPath.c_str(), finalPath.c_str()) == 0) {
            tempPath.clear();
            return true;
        }
        *error = "cannot write " + finalPath + ": " + std::strerror(errno);
        discard();
        return false;
    }
    void discard() {
        if (file) std::fclose(file);
        file = nullptr;
        if (!tempPath.empty()) unlink(tempPath.c_str());
        tempPath.clear();
    }
    ~OutputFile() { discard(); }
};

struct Totals {
    uint64_t lines = 0, bytes = 0;
    double seconds = 0;
};

// Peak resident memory of this program in KiB: VmHWM belongs to this
// program's own address space, while getrusage's figure carries over the
// peak of a parent that started it without a fresh fork (vfork, posix_spawn).
long peakMemoryKiB() {
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(status);
        if (kib >= 0) return kib;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void printSummary(const Totals &totals) {
    double rate = totals.seconds > 0 ? totals.bytes / totals.seconds / 1e6 : 0;
    std::fprintf(stderr,
                 "do418z-scan: %llu lines, %llu bytes, %.2f s, %.2f MB/s, peak memory %.1f MiB\n",
                 static_cast<unsigned long long>(totals.lines), static_cast<unsigned long long>(totals.bytes),
                 totals.seconds, rate, peakMemoryKiB() / 1024.0);
}

int listDevices(const frontend::DriverApi &api, const std::string &directory) {
    std::vector<int> instances = frontend::answeringInstances(directory);
    if (instances.empty()) return fail(EXIT_NO_SCANNER, "no scanner answers in " + directory);
    CapabilityRecord record{};
    CapabilityRecordEx extended{};
    api.GetScannerAbility(&record);
    api.GetScannerAbilityEx(&extended);
    for (int instance : instances)
        std::printf("device %d: %s %s (%s %s) at %s/do418z%d\n", instance,
                    frontend::recordText(record.model, sizeof record.model).c_str(),
                    frontend::recordText(record.version, sizeof record.version).c_str(),
                    frontend::recordText(extended.vendor, sizeof extended.vendor).c_str(),
                    frontend::recordText(extended.product, sizeof extended.product).c_str(), directory.c_str(), instance);
    return EXIT_OK;
}

int run(const CommandLine &options) {
    frontend::Simulation simulation;
    struct SimulationStop {
        frontend::Simulation &simulation;
        ~SimulationStop() { frontend::stopSimulation(simulation); }
    } simulationStop{simulation};
    std::string error;
    if (options.simulate) {
        frontend::SimulationOptions settings;
        settings.document = options.simulateDocument;
        settings.documentDpi = options.documentDpi;
        if (!frontend::startSimulation(simulation, settings, &error))
            return fail(EXIT_USAGE, "cannot start the virtual scanner: " + error);
        if (options.verbose) std::fprintf(stderr, "do418z-scan: virtual scanner in %s\n", simulation.directory.c_str());
    }

    std::string directory = frontend::deviceDirectoryInUse();
    if (!options.listDevices) {
        if (frontend::answeringInstances(directory).empty())
            return fail(EXIT_NO_SCANNER, "no scanner answers in " + directory);
        if (options.device >= 0 && !frontend::selectInstance(options.device, &error))
            return fail(EXIT_NO_SCANNER, error);
    }

    frontend::DriverApi api;
    if (!frontend::driverLoad(api, &error)) return fail(EXIT_NO_SCANNER, error);
    struct DriverUnload {
        frontend::DriverApi &api;
        ~DriverUnload() { frontend::driverUnload(api); }
    } driverUnload{api};
    if (options.verbose) std::fprintf(stderr, "do418z-scan: driver %s\n", api.path.c_str());
    if (options.listDevices) return listDevices(api, directory);

    uint8_t gamma[768];
    if (!options.gammaFile.empty() && !loadGammaFile(options.gammaFile, gamma, &error)) return fail(EXIT_USAGE, error);

    CapabilityRecordEx capability{};
    if (!frontend::openScanner(api, &capability, &error)) return fail(EXIT_SCAN_FAILED, error);
    ScanParameters parameters;
    frontend::ImageShape shape;
    if (!frontend::buildScanParameters(options.request, capability, &parameters, &shape, &error))
        return fail(EXIT_BAD_REQUEST, error);
    if (options.verbose)
        std::fprintf(stderr, "do418z-scan: %s, %ux%u dpi, %ux%u pixels, %s\n",
                     frontend::scanModeName(options.request.mode), shape.xDpi, shape.yDpi, shape.width, shape.height,
                     frontend::imageFormatName(options.format));

    Progress progress;
    progress.enabled = options.progress;
    progress.terminal = isatty(2);
    frontend::ScanOptions scanOptions;
    scanOptions.calibrate = options.calibrate;
    scanOptions.gamma = options.gammaFile.empty() ? nullptr : gamma;
    scanOptions.cancel = &stopRequested;

    const bool toStdout = options.output.empty();
    const bool onePerFile = !toStdout && !frontend::imageFormatMultiPage(options.format);
    OutputFile output;
    frontend::ImageWriter *writer = nullptr;
    auto openOutput = [&](const std::string &path) {
        frontend::ByteSink sink;
        if (path.empty()) {
            sink = frontend::descriptorByteSink(1);
        } else {
            if (!output.open(path, &error)) return false;
            sink = frontend::fileByteSink(output.file);
        }
        writer = frontend::imageWriterOpen(options.format, sink, &error);
        return writer != nullptr;
    };
    auto abandon = [&](int status, const std::string &message) {
        frontend::imageWriterAbort(writer);
        writer = nullptr;
        output.discard();
        progress.interrupted();
        return fail(status, message);
    };
    auto finishOutput = [&]() {
        bool ok = frontend::imageWriterClose(writer, &error);
        writer = nullptr;
        if (!ok) return false;
        if (!output.finalPath.empty() && output.file) {
            if (!output.commit(&error)) return false;
            if (options.verbose) std::fprintf(stderr, "do418z-scan: wrote %s\n", output.finalPath.c_str());
        }
        return true;
    };

    Totals totals;
    for (uint32_t number = 1; number <= options.batchCount; ++number) {
        if (options.waitForButton) {
            std::fprintf(stderr, "do418z-scan: press the scanner's button to scan%s\n",
                         options.batchCount > 1 ? (" (" + std::to_string(number) + " of " +
                                                   std::to_string(options.batchCount) + ")").c_str() : "");
            if (!frontend::waitForButton(api, BUTTON_POLL_MS, &stopRequested, &error)) {
                if (stopRequested.load()) return abandon(EXIT_INTERRUPTED, "interrupted");
                return abandon(EXIT_SCAN_FAILED, error);
            }
        }
        if (writer == nullptr) {
            std::string path = toStdout ? "" : options.batchCount > 1 ? batchOutputName(options.output, number)
                                                                      : options.output;
            if (!openOutput(path)) return abandon(EXIT_OUTPUT_FAILED, error);
        }
        if (!frontend::imageWriterBeginPage(writer, shape, &error)) return abandon(EXIT_OUTPUT_FAILED, error);

        std::string writeError;
        frontend::ScanCallbacks callbacks;
        callbacks.line = [&](const uint8_t *line, uint32_t) {
            return frontend::imageWriterWriteLine(writer, line, &writeError);
        };
        callbacks.progress = [&](uint64_t done, uint64_t total) { progress.update(done, total); };
        progress.begin(number, options.batchCount);
        frontend::ScanResult result = frontend::runScan(api, parameters, shape, scanOptions, callbacks);
        totals.lines += result.lines;
        totals.bytes += result.bytes;
        totals.seconds += result.seconds;
        switch (result.outcome) {
        case frontend::ScanOutcome::Done: break;
        case frontend::ScanOutcome::Cancelled: return abandon(EXIT_INTERRUPTED, "interrupted; the scan was stopped");
        case frontend::ScanOutcome::DriverFailed: return abandon(EXIT_SCAN_FAILED, result.message);
        case frontend::ScanOutcome::SinkFailed:
            return abandon(EXIT_OUTPUT_FAILED, (toStdout ? std::string("standard output") : options.output) + ": " +
                                                    writeError);
        }
        if (!frontend::imageWriterEndPage(writer, &error)) return abandon(EXIT_OUTPUT_FAILED, error);
        if (onePerFile && !finishOutput()) return abandon(EXIT_OUTPUT_FAILED, error);
    }
    if (writer != nullptr && !finishOutput()) return abandon(EXIT_OUTPUT_FAILED, error);
    if (options.verbose) printSummary(totals);
    return EXIT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    CommandLine options;
    std::string error;
    if (!parseCommandLine(argc, argv, &options, &error)) {
        std::fprintf(stderr, "do418z-scan: %s\n%s", error.c_str(), USAGE_TEXT);
        return EXIT_USAGE;
    }
    if (options.help) {
        std::fputs(USAGE_TEXT, stdout);
        return EXIT_OK;
    }
    if (options.version) {
        std::printf("do418z-scan %s\n", VERSION);
        return EXIT_OK;
    }
    installSignalHandlers();
    return run(options);
}
