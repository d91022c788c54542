// A second process for the multi-process tests. It loads the real shared
// library (so load and unload run as for any front end) and runs the calls
// named on its command line in order, printing one result line per call:
// the call's name, its result and what it reported. "mark" prints "mark",
// "wait" blocks until a line (or end of input) arrives on stdin, and
// "sleep N" sleeps N ms, so a test can hold the process while attached.
// "init-loop N" calls InitializeScanner N times and prints how many passed,
// were refused (150) and failed otherwise.
// "setscan-area MODE BITS LEFT TOP WIDTH HEIGHT PIXELS LINES" sets up that
// scan; "blocks N", "start" and "stop" run SetScanBlockSizes, StartScan and
// StopScan.
// "fork" forks a child that calls InitializeScanner, prints "child init ..."
// and ends with exit() (so the library is unloaded in it), then prints
// "fork <child's exit status>".
// "scan grey|colour" runs one whole scan session and prints
// "scan <kind> <result> <code> <hash of the image>".
// "storm SEED MS WITNESS" calls entry points in an order drawn from SEED for
// MS milliseconds (scan sessions among them, some stopped early), and
// prints "image <kind> <hash>" for every complete image, "bad <call> <code>"
// for every failure other than a refusal with 150 and "overlap" when it
// finds another process inside a scan session of its own (WITNESS is a file
// whose first four bytes all peers count their open sessions in), then
// "storm <calls> <refusals> <images> <stopped early>".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "do418z.h"

namespace {

// Reads and clears the code the last failing call left behind.
uint32_t lastCode() {
    uint8_t a = 0, b = 0, c = 0;
    uint32_t error = 0;
    GetScannerStatusEx(&a, &b, &c, &error);
    return error;
}

void waitForLine() {
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return;
}

void sleepMilliseconds(long ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

// The two scans the many-process runs compare: small, so that a storm
// holds many sessions, and one of each data path (one plane, three planes).
struct ScanKind {
    const char *name;
    uint8_t imageMode, bitsPerPixel;
    uint16_t pixels, lines;  // over a 2 x 2 inch area: 150 and 100 dpi
    uint32_t bytes;          // the whole image
};
const ScanKind SCAN_KINDS[] = {
    {"grey", 2, 8, 300, 300, 300u * 300u},
    {"colour", 4, 24, 200, 200, 200u * 3u * 200u},
};

ScanParameters scanRequest(const ScanKind &kind) {
    ScanParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    ResetScanner(&parameters);
    parameters.left = 300;
    parameters.top = 300;
    parameters.width = 600;
    parameters.height = 600;
    parameters.pixelsPerLine = kind.pixels;
    parameters.lineCount = kind.lines;
    parameters.imageMode = kind.imageMode;
    parameters.bitsPerPixel = kind.bitsPerPixel;
    return parameters;
}

uint64_t hashBytes(const uint8_t *data, size_t count) {
    uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (size_t i = 0; i < count; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

const ScanKind *scanKindNamed(const char *name) {
    for (const ScanKind &kind : SCAN_KINDS)
        if (std::strcmp(kind.name, name) == 0) return &kind;
    return nullptr;
}

// Small generator of the storm's order (xorshift64*).
struct Random {
    uint64_t state;
    uint32_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

struct Storm {
    Random random;
    std::atomic<int32_t> *sessions = nullptr;  // open sessions of all peers (the witness)
    std::vector<uint8_t> image = std::vector<uint8_t>(200u * 3u * 200u);
    unsigned calls = 0, refusals = 0, images = 0, stoppedEarly = 0, calibrations = 0;
    uint64_t end = 0;  // monotonic ms at which the storm stops

    // A call that may be refused only with 150.
    void expect(const char *name, int32_t result) {
        ++calls;
        if (result == 1) return;
        uint32_t code = lastCode();
        if (code == 150) {
            ++refusals;
            return;
        }
        std::printf("bad %s %d %u\n", name, result, code);
    }
    // A call that must succeed.
    void must(const char *name, int32_t result) {
        ++calls;
        if (result != 1) std::printf("bad %s %d %u\n", name, result, lastCode());
    }

    // SetScanParameter to StopScan; the image is checked by whoever reads
    // the printed hash. Some sessions end early, mid-image.
    void session() {
        // Colour mostly: a one-plane scan calibrates anew at every start,
        // which makes its sessions several times longer.
        const ScanKind &kind = SCAN_KINDS[random.below(3) == 0 ? 0 : 1];
        ScanParameters parameters = scanRequest(kind);
        int32_t opened = SetScanParameter(&parameters);
        expect("SetScanParameter", opened);
        if (opened != 1) return;
        if (sessions->fetch_add(1) != 0) std::printf("overlap\n");
        bool early = random.below(6) == 0;
        uint32_t stopAt = early ? random.below(kind.bytes) : kind.bytes;
        bool complete = false;
        ++calls;
        if (StartScan() == 1) {
            uint32_t done = 0;
            while (done < stopAt) {
                uint32_t piece = 1 + random.below(random.below(4) == 0 ? 64 : 70000);
                if (piece > kind.bytes - done) piece = kind.bytes - done;
                ++calls;
                if (ReadScan(0, image.data() + done, piece) != 1) {
                    std::printf("bad ReadScan 0 %u\n", lastCode());
                    break;
                }
                done += piece;
            }
            complete = done == kind.bytes;
        } else {
            std::printf("bad StartScan 0 %u\n", lastCode());
        }
        sessions->fetch_sub(1);
        must("StopScan", StopScan());
        if (complete) {
            ++images;
            std::printf("image %s %016llx\n", kind.name,
                        static_cast<unsigned long long>(hashBytes(image.data(), kind.bytes)));
        } else if (early) {
            ++stoppedEarly;
        }
    }

    bool calibrate() {
        int32_t result = DoCalibration(0, 0, 0);
        expect("DoCalibration", result);
        if (result == 1) ++calibrations;
        return result == 1;
    }

    // One call drawn from the whole interface. Writes put back what they
    // read, so that no image depends on the order.
    void step() {
        uint8_t bytes[1024] = {};
        uint8_t a = 0, b = 0, c = 0;
        uint32_t code = 0;
        uint8_t selector = random.below(2) ? 4 : 8;
        switch (random.below(20)) {
        case 0: case 1: case 2: case 3: session(); break;
        case 4: expect("InitializeScanner", InitializeScanner()); break;
        case 5: must("GetEOPStatusEx", GetEOPStatusEx(bytes)); break;
        case 6: {
            CapabilityRecordEx record;
            must("GetScannerAbilityEx", GetScannerAbilityEx(&record));
            CapabilityRecord basic;
            must("GetScannerAbility", GetScannerAbility(&basic));
            break;
        }
        case 7: {
            uint16_t pressed = 0;
            must("CheckPushButton", CheckPushButton(&pressed));
            must("ReadPushButton", ReadPushButton(bytes));
            break;
        }
        case 8: {
            ButtonSetup setup{};
            expect("InitialButton", InitialButton(&setup));
            break;
        }
        case 9: {
            // Another process may be measuring right now, which leaves its
            // record invalid until the run ends: 0 or 1, nothing else.
            bytes[0] = 0xFF;
            must("GetCalibrationStatus", GetCalibrationStatus(bytes));
            if (bytes[0] > 1) std::printf("bad GetCalibrationStatus status %u\n", bytes[0]);
            // A run holds the device for several sessions' time: now and then.
            if (random.below(4) == 0) calibrate();
            break;
        }
        case 10: {
            for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
            must("SetGammaTable", SetGammaTable(bytes, 1 + random.below(3), 0));
            break;
        }
        case 11: {
            uint32_t bank = random.below(3), length = 1 + random.below(1024), address = random.below(9000);
            std::vector<uint8_t> copy(address + length);
            must("ReadGammaShadingTable", ReadGammaShadingTable(selector, 1, bank, copy.data(), length, address));
            must("WriteGammaShadingTable", WriteGammaShadingTable(selector, 1, bank, copy.data(), length, address));
            break;
        }
        case 12: {
            must("ReadLampOnOffData", ReadLampOnOffData(selector, bytes));
            must("WriteLampOnOffData", WriteLampOnOffData(selector, bytes));
            break;
        }
        case 13: expect("ReadGammaShadingTable kind 0", ReadGammaShadingTable(0, 0, random.below(3), bytes, 1024, 0)); break;
        case 14: expect("WriteGammaShadingTable kind 0", WriteGammaShadingTable(0, 0, random.below(3), bytes, 1024, 0)); break;
        case 15: expect("LampOnEx", LampOnEx(random.below(5), 0)); break;
        case 16: expect("LampOffEx", LampOffEx(random.below(5), 0)); break;
        case 17: must("GetScannerStatusEx", GetScannerStatusEx(&a, &b, &c, &code)); break;
        case 18: must("GetADFStatus", GetADFStatus(bytes)); break;
        default: must("ResetScanner", ResetScanner(reinterpret_cast<ScanParameters *>(bytes))); break;
        }
    }
};

std::atomic<int32_t> *mapWitness(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void *mapped = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    static_assert(std::atomic<int32_t>::is_always_lock_free);
    return static_cast<std::atomic<int32_t> *>(mapped);
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const char *command = argv[i];
        if (std::strcmp(command, "status") == 0) {
            uint8_t a = 0, b = 0, c = 0;
            uint32_t error = 0;
            int32_t result = GetScannerStatusEx(&a, &b, &c, &error);
            std::printf("status %d %u\n", result, error);
        } else if (std::strcmp(command, "mark") == 0) {
            std::printf("mark\n");
        } else if (std::strcmp(command, "wait") == 0) {
            waitForLine();
        } else if (std::strcmp(command, "sleep") == 0 && i + 1 < argc) {
            sleepMilliseconds(std::atol(argv[++i]));
        } else if (std::strcmp(command, "fork") == 0) {
            std::fflush(stdout);
            pid_t child = fork();
            if (child == 0) {
                int32_t result = InitializeScanner();
                std::printf("child init %d %u\n", result, lastCode());
                std::exit(0);
            }
            int status = 0;
            if (child > 0) waitpid(child, &status, 0);
            std::printf("fork %d\n", child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        } else if (std::strcmp(command, "init") == 0) {
            int32_t result = InitializeScanner();
            std::printf("init %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "init-loop") == 0 && i + 1 < argc) {
            // Many calls back to back, against other processes doing the same.
            long rounds = std::atol(argv[++i]);
            long passed = 0, refused = 0, failed = 0;
            for (long round = 0; round < rounds; ++round) {
                if (InitializeScanner() == 1) ++passed;
                else if (lastCode() == ERR_BUSY) ++refused;
                else ++failed;
            }
            std::printf("init-loop %ld %ld %ld\n", passed, refused, failed);
        } else if (std::strcmp(command, "setscan-area") == 0 && i + 8 < argc) {
            // mode bits left top width height pixels lines
            ScanParameters parameters;
            std::memset(&parameters, 0, sizeof parameters);
            ResetScanner(&parameters);
            parameters.imageMode = static_cast<uint8_t>(std::atoi(argv[++i]));
            parameters.bitsPerPixel = static_cast<uint8_t>(std::atoi(argv[++i]));
            parameters.left = static_cast<uint16_t>(std::atoi(argv[++i]));
            parameters.top = static_cast<uint16_t>(std::atoi(argv[++i]));
            parameters.width = static_cast<uint16_t>(std::atoi(argv[++i]));
            parameters.height = static_cast<uint16_t>(std::atoi(argv[++i]));
            parameters.pixelsPerLine = static_cast<uint16_t>(std::atoi(argv[++i]));
            parameters.lineCount = static_cast<uint16_t>(std::atoi(argv[++i]));
            int32_t result = SetScanParameter(&parameters);
            std::printf("setscan-area %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "blocks") == 0 && i + 1 < argc) {
            int32_t result = SetScanBlockSizes(static_cast<uint32_t>(std::atol(argv[++i])));
            std::printf("blocks %d\n", result);
        } else if (std::strcmp(command, "start") == 0) {
            int32_t result = StartScan();
            std::printf("start %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "stop") == 0) {
            int32_t result = StopScan();
            std::printf("stop %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "setscan") == 0) {
            ScanParameters parameters;
            std::memset(&parameters, 0, sizeof parameters);
            ResetScanner(&parameters);
            int32_t result = SetScanParameter(&parameters);
            std::printf("setscan %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "scan") == 0 && i + 1 < argc) {
            const ScanKind *kind = scanKindNamed(argv[++i]);
            if (kind == nullptr) {
                std::printf("unknown scan %s\n", argv[i]);
                return 2;
            }
            ScanParameters parameters = scanRequest(*kind);
            std::vector<uint8_t> image(kind->bytes);
            int32_t result = SetScanParameter(&parameters);
            if (result == 1) {
                result = StartScan();
                if (result == 1) result = ReadScan(0, image.data(), kind->bytes);
                uint32_t code = lastCode();
                if (StopScan() != 1 && code == 0) code = lastCode();
                std::printf("scan %s %d %u %016llx\n", kind->name, result, code,
                            static_cast<unsigned long long>(hashBytes(image.data(), kind->bytes)));
            } else {
                std::printf("scan %s 0 %u 0\n", kind->name, lastCode());
            }
        } else if (std::strcmp(command, "storm") == 0 && i + 3 < argc) {
            Storm storm;
            storm.random.state = std::strtoull(argv[i + 1], nullptr, 10) * 0x9E3779B97F4A7C15ull + 1;
            storm.end = monotonicMs() + std::strtoull(argv[i + 2], nullptr, 10);
            // One peer in four calibrates first, trying again while refused,
            // so that every storm has a run among the others' calls. On a
            // slow machine the others may hold the device for the whole
            // storm: the peer then goes on trying after it (at most a
            // minute), when they have let go.
            bool first = std::strtoull(argv[i + 1], nullptr, 10) % 4 == 0;
            storm.sessions = mapWitness(argv[i + 3]);
            i += 3;
            if (storm.sessions == nullptr) {
                std::printf("no witness\n");
                return 2;
            }
            while (first && !storm.calibrate() && lastCode() == 150 && monotonicMs() < storm.end + 60000)
                sleepMilliseconds(1 + storm.random.below(4));
            // A pause of 0 to 3 ms after each call keeps the refused ones
            // from crowding out the process that holds the device.
            while (monotonicMs() < storm.end) {
                storm.step();
                sleepMilliseconds(storm.random.below(4));
            }
            std::printf("storm %u %u %u %u %u\n", storm.calls, storm.refusals, storm.images, storm.stoppedEarly,
                        storm.calibrations);
        } else if (std::strcmp(command, "ability") == 0) {
            CapabilityRecordEx record;
            int32_t result = GetScannerAbilityEx(&record);
            std::printf("ability %d %08x\n", result, static_cast<unsigned>(record.initialisedStamp));
        } else if (std::strcmp(command, "button-init") == 0) {
            ButtonSetup setup{};
            int32_t result = InitialButton(&setup);
            std::printf("button-init %d %u\n", result, lastCode());
        } else if (std::strcmp(command, "button-check") == 0) {
            uint16_t value = 0xFFFF;
            int32_t result = CheckPushButton(&value);
            std::printf("button-check %d %u\n", result, value);
        } else if (std::strcmp(command, "button-read") == 0) {
            uint8_t bytes[2] = {0, 0};
            int32_t result = ReadPushButton(bytes);
            std::printf("button-read %d %u %u\n", result, bytes[0], bytes[1]);
        } else if (std::strcmp(command, "calibration-status") == 0) {
            uint8_t status = 0xFF;
            int32_t result = GetCalibrationStatus(&status);
            std::printf("calibration-status %d %u\n", result, status);
        } else if (std::strcmp(command, "calibrate") == 0) {
            int32_t result = DoCalibration(0, 0, 0);
            std::printf("calibrate %d %u\n", result, lastCode());
        } else {
            std::printf("unknown %s\n", command);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
