// A second process for the multi-process tests. It loads the real shared
// library (so load and unload run as for any front end) and runs the calls
// named on its command line in order, printing one result line per call.
#include <cstdio>
#include <cstring>

#include "do418z.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "status") == 0) {
            uint8_t a = 0, b = 0, c = 0;
            uint32_t error = 0;
            int32_t result = GetScannerStatusEx(&a, &b, &c, &error);
            std::printf("status %d %u\n", result, error);
        } else {
            std::printf("unknown %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
