// do418z-scan: a command-line front end of the DO418Z driver. It loads
// libdo418z.so at run time like any front end and drives it through the
// exported entry points (tools/frontend), writing the image line by line as
// the driver delivers it. Files are written under a temporary name in the
// target directory and renamed when complete, so a failed or interrupted
// scan leaves nothing behind (a PDF batch keeps its finished pages);
// devices and pipes are written directly, and a symbolic link's target is
// what gets replaced.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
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

// What goes to standard error while a scan runs: with -p the step under
// way and then the progress bar, redrawn in place on a terminal (a plain
// line per step and per tenth of the scan otherwise); with -v each step as
// it begins and its time when it ends.
struct Progress {
    bool enabled = false;
    bool terminal = false;
    bool verbose = false;
    bool lineOpen = false;   // a line redrawn in place is on the terminal
    bool stepShown = false;  // ... and it is the step's, not the bar
    uint32_t scan = 1, scans = 1;
    int lastTenth = -1;
    uint64_t firstBytes = 0;
    std::chrono::steady_clock::time_point first;
    std::string stepName;
    std::chrono::steady_clock::time_point stepStart;

    std::string prefix() const {
        return scans > 1 ? "scan " + std::to_string(scan) + "/" + std::to_string(scans) + " " : "";
    }
    // A line of its own, after a line redrawn in place.
    void say(const std::string &text) {
        if (lineOpen) std::fputc('\n', stderr);
        lineOpen = stepShown = false;
        std::fprintf(stderr, "do418z-scan: %s\n", text.c_str());
        std::fflush(stderr);
    }
    void begin(uint32_t number, uint32_t count) {
        scan = number;
        scans = count;
        lastTenth = -1;
        firstBytes = 0;
    }
    // Ends the step under way (-v: with its time) and begins the next.
    void step(const std::string &name) {
        endStep();
        stepName = name;
        stepStart = std::chrono::steady_clock::now();
        if (verbose) say(prefix() + name + " ...");
        if (!enabled) return;
        if (terminal && !verbose) {
            std::fprintf(stderr, "\r%s%-70s", prefix().c_str(), (name + " ...").c_str());
            lineOpen = stepShown = true;
        } else if (!verbose) {
            std::fprintf(stderr, "%s%s ...\n", prefix().c_str(), name.c_str());
        }
        std::fflush(stderr);
    }
    void endStep() {
        if (stepName.empty()) return;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stepStart).count();
        char text[32];
        std::snprintf(text, sizeof text, ": %.2f s", seconds);
        if (verbose) say(prefix() + stepName + text);
        if (stepShown) {
            // On the terminal the step's line stays, with its time.
            std::fprintf(stderr, "\r%s%-70s\n", prefix().c_str(), (stepName + text).c_str());
            std::fflush(stderr);
            lineOpen = stepShown = false;
        }
        stepName.clear();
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
        if (terminal) {
            const int width = 30;
            int filled = static_cast<int>(done * width / total);
            std::fprintf(stderr, "\r%s[%.*s%*s] %3d%%  %.1f of %.1f MB  %.1f MB/s ", prefix().c_str(), filled,
                         "##############################", width - filled, "", percent, done / 1e6, total / 1e6,
                         rate);
            lineOpen = done != total;
            stepShown = false;
            if (done == total) std::fputc('\n', stderr);
        } else {
            int tenth = percent / 10;
            if (tenth == lastTenth) return;
            lastTenth = tenth;
            std::fprintf(stderr, "%sprogress %d%%  %.1f of %.1f MB  %.1f MB/s\n", prefix().c_str(), percent,
                         done / 1e6, total / 1e6, rate);
        }
        std::fflush(stderr);
    }
};

// The file a name stands for: a symbolic link is followed to its target
// (which need not exist yet), so that the link stays a link.
std::string followLinks(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::vector<char> target(PATH_MAX + 1);
        ssize_t length = readlink(path.c_str(), target.data(), PATH_MAX);
        if (length < 0) return path;
        std::string next(target.data(), static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    return path;  // a loop of links: opening it reports the error
}

// One output: a regular file (new or existing) is written under a temporary
// name beside it and renamed over it when complete; a device or a pipe is
// opened and written directly, as nothing can be renamed over it.
struct OutputFile {
    std::string finalPath;   // the name given
    std::string targetPath;  // what it stands for after symbolic links
    std::string tempPath;
    bool direct = false;
    FILE *file = nullptr;

    bool open(const std::string &path, std::string *error) {
        finalPath = path;
        targetPath = followLinks(path);
        direct = false;
        struct stat info {};
        if (stat(targetPath.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) {
                *error = "cannot write " + path + ": it is a directory";
                return false;
            }
            direct = S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode);
            if (!direct && !S_ISREG(info.st_mode)) {
                *error = "cannot write " + path + ": not a file, device or pipe";
                return false;
            }
        }
        if (direct) {
            int fd = ::open(targetPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
            if (file == nullptr) {
                *error = "cannot write " + path + ": " + std::strerror(errno);
                if (fd >= 0) close(fd);
                return false;
            }
            return true;
        }
        size_t slash = targetPath.rfind('/');
        std::string directory = slash == std::string::npos ? "." : targetPath.substr(0, slash == 0 ? 1 : slash);
        std::string base = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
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
        bool ok = std::fflush(file) == 0 && (direct || fsync(fileno(file)) == 0);
        int savedErrno = errno;
        ok = std::fclose(file) == 0 && ok;
        if (!ok && savedErrno != 0) errno = savedErrno;
        file = nullptr;
        if (ok && (direct || std::rename(tempPath.c_str(), targetPath.c_str()) == 0)) {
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
    double readSeconds = 0;   // reading lines from the driver, all scans
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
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

// The rate is that of reading the lines; the total counts everything from
// the start of the program (opening, initialising, calibrating, writing).
void printSummary(const Totals &totals) {
    double rate = totals.readSeconds > 0 ? totals.bytes / totals.readSeconds / 1e6 : 0;
    double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - totals.started).count();
    std::fprintf(stderr,
                 "do418z-scan: %llu lines, %llu bytes, read in %.2f s, %.2f MB/s; %.2f s in all; "
                 "peak memory %.1f MiB\n",
                 static_cast<unsigned long long>(totals.lines), static_cast<unsigned long long>(totals.bytes),
                 totals.readSeconds, rate, all, peakMemoryKiB() / 1024.0);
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
    Totals totals;
    Progress progress;
    progress.enabled = options.progress;
    progress.terminal = isatty(2);
    progress.verbose = options.verbose;
    const bool scanning = !options.listDevices && !options.allOptions;
    auto fail = [&](int status, const std::string &message) {
        progress.stepName.clear();
        if (progress.lineOpen) std::fputc('\n', stderr);
        progress.lineOpen = progress.stepShown = false;
        return ::fail(status, message);
    };

    if (scanning) progress.step("opening the scanner");
    frontend::Simulation simulation;
    struct SimulationStop {
        frontend::Simulation &simulation;
        ~SimulationStop() { frontend::stopSimulation(simulation); }
    } simulationStop{simulation};
    std::string error;
    if (options.simulate) {
        frontend::SimulationOptions settings;
        settings.document = options.simulateDocument;
        // 0 leaves the virtual scanner's own default (the document's resolution).
        if (options.documentDpi != 0) settings.documentDpi = options.documentDpi;
        if (!frontend::startSimulation(simulation, settings, &error))
            return fail(EXIT_USAGE, "cannot start the virtual scanner: " + error);
        if (options.verbose) progress.say("virtual scanner in " + simulation.directory);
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
    if (options.verbose) progress.say("driver " + api.path);
    if (options.listDevices) return listDevices(api, directory);
    if (options.allOptions) {
        CapabilityRecordEx capability{};
        api.GetScannerAbilityEx(&capability);
        std::fputs(allOptionsText(options, capability).c_str(), stdout);
        return EXIT_OK;
    }

    uint8_t gamma[768];
    if (!options.gammaFile.empty() && !loadGammaFile(options.gammaFile, gamma, &error)) return fail(EXIT_USAGE, error);

    progress.step("initialising the scanner");
    CapabilityRecordEx capability{};
    if (!frontend::openScanner(api, &capability, &error)) return fail(EXIT_SCAN_FAILED, error);
    progress.endStep();
    ScanParameters parameters;
    frontend::ImageShape shape;
    if (!frontend::buildScanParameters(options.request, capability, &parameters, &shape, &error))
        return fail(EXIT_BAD_REQUEST, error);
    if (options.verbose)
        progress.say(std::string(frontend::scanModeName(options.request.mode)) + ", " + std::to_string(shape.xDpi) +
                     "x" + std::to_string(shape.yDpi) + " dpi, " + std::to_string(shape.width) + "x" +
                     std::to_string(shape.height) + " pixels, " + frontend::imageFormatName(options.format));

    if (options.dontScan) {
        // The options as a scan would apply them, without scanning.
        if (!options.gammaFile.empty()) {
            if (!api.SetGammaTable) return fail(EXIT_SCAN_FAILED, "the driver has no SetGammaTable");
            for (uint32_t channel = 1; channel <= 3; ++channel)
                if (!api.SetGammaTable(gamma + 256 * (channel - 1), channel, 0))
                    return fail(EXIT_SCAN_FAILED, "setting the gamma table failed: " +
                                                      frontend::errorText(frontend::driverTakeError(api)));
        }
        if (!frontend::tryScanParameters(api, parameters, &error)) return fail(EXIT_BAD_REQUEST, error);
        if (options.verbose) progress.say("the scanner takes these options; not scanning (--dont-scan)");
        return EXIT_OK;
    }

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
    auto outputName = [&]() { return toStdout ? std::string("standard output") : output.finalPath; };
    auto finishOutput = [&]() {
        progress.step("writing " + outputName());
        bool ok = frontend::imageWriterClose(writer, &error);
        writer = nullptr;
        if (!ok) return false;
        if (!output.finalPath.empty() && output.file && !output.commit(&error)) return false;
        progress.endStep();
        return true;
    };
    // A batch that cannot go on: a PDF keeps its finished pages (the page
    // under way is dropped); anything unfinished is thrown away.
    auto abandon = [&](int status, const std::string &message) {
        uint32_t pages = writer ? frontend::imageWriterPages(writer) : 0;
        if (writer && frontend::imageWriterDropPage(writer)) {
            if (finishOutput())
                return fail(status, message + "; " + outputName() + " keeps the " + std::to_string(pages) +
                                        " finished page" + (pages == 1 ? "" : "s"));
            ::fail(EXIT_OUTPUT_FAILED, error);
        }
        frontend::imageWriterAbort(writer);
        writer = nullptr;
        output.discard();
        return fail(status, message);
    };

    for (uint32_t number = 1; number <= options.batchCount; ++number) {
        progress.begin(number, options.batchCount);
        if (stopRequested.load()) return abandon(EXIT_INTERRUPTED, "interrupted");
        if (options.waitForButton) {
            progress.say(std::string("press the scanner's button to scan") +
                         (options.batchCount > 1 ? " (" + std::to_string(number) + " of " +
                                                       std::to_string(options.batchCount) + ")"
                                                 : ""));
            if (!frontend::waitForButton(api, BUTTON_POLL_MS, &stopRequested, &error)) {
                if (stopRequested.load()) return abandon(EXIT_INTERRUPTED, "interrupted");
                return abandon(EXIT_SCAN_FAILED, error);
            }
        }
        if (writer == nullptr) {
            std::string path = toStdout ? "" : options.batchCount > 1 ? batchOutputName(options.output, number)
                                                                      : options.output;
            // Opening a pipe waits for its reader; Ctrl-C ends the wait.
            if (!openOutput(path))
                return abandon(stopRequested.load() ? EXIT_INTERRUPTED : EXIT_OUTPUT_FAILED, error);
        }
        if (!frontend::imageWriterBeginPage(writer, shape, &error)) return abandon(EXIT_OUTPUT_FAILED, error);

        std::string writeError;
        frontend::ScanCallbacks callbacks;
        callbacks.line = [&](const uint8_t *line, uint32_t) {
            return frontend::imageWriterWriteLine(writer, line, &writeError);
        };
        callbacks.progress = [&](uint64_t done, uint64_t total) { progress.update(done, total); };
        callbacks.step = [&](frontend::ScanStep step) {
            progress.step(step == frontend::ScanStep::Calibrating ? "calibrating" : "scanning");
        };
        frontend::ScanResult result = frontend::runScan(api, parameters, shape, scanOptions, callbacks);
        totals.lines += result.lines;
        totals.bytes += result.bytes;
        totals.readSeconds += result.readSeconds;
        switch (result.outcome) {
        case frontend::ScanOutcome::Done: break;
        case frontend::ScanOutcome::Cancelled: return abandon(EXIT_INTERRUPTED, "interrupted; the scan was stopped");
        case frontend::ScanOutcome::DriverFailed: return abandon(EXIT_SCAN_FAILED, result.message);
        case frontend::ScanOutcome::SinkFailed:
            frontend::imageWriterAbort(writer);
            writer = nullptr;
            return abandon(EXIT_OUTPUT_FAILED, (toStdout ? std::string("standard output") : options.output) + ": " +
                                                   writeError);
        }
        progress.endStep();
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
        std::fprintf(stderr, "do418z-scan: %s\nTry 'do418z-scan --help' for more information.\n", error.c_str());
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
