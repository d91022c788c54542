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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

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
        } else {
            std::printf("unknown %s\n", command);
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
