// The Linux half of the comparison with the Windows library: the same calls
// in the same order as "library_test scan" makes under Wine (start-up twice,
// calibration, capabilities, the four scans of scan_requests.h), through
// libdo418z.so loaded with dlopen, writing <outdir>/<name>.raw.
//
// linux_scans LIBRARY OUTDIR   (DO418Z_DEVICE_DIR names the daemon's directory)
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "scan_requests.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: linux_scans LIBRARY OUTDIR\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "linux_scans: %s\n", dlerror());
        return 1;
    }
    scans::Api api{};
    if (!scans::loadApi(api, [library](const char *name) { return dlsym(library, name); })) {
        std::fprintf(stderr, "linux_scans: entry points missing\n");
        return 1;
    }
    CapabilityRecord record;
    if (api.InitializeScanner() != 1 || api.InitializeScanner() != 1 || api.DoCalibration(0, 0, 0) != 1 ||
        api.GetScannerAbility(&record) != 1) {
        std::fprintf(stderr, "linux_scans: start-up failed with %u\n", scans::lastError(api));
        return 1;
    }
    for (const scans::Request &request : scans::REQUESTS) {
        std::string error;
        std::vector<uint8_t> image = scans::scan(api, request, &error);
        if (image.empty() || !scans::writeFile(std::string(argv[2]) + "/" + request.name + ".raw", image)) {
            std::fprintf(stderr, "linux_scans: %s\n", error.empty() ? "cannot write the image" : error.c_str());
            return 1;
        }
    }
    dlclose(library);
    return 0;
}
