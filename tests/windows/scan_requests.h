// The scans that the Windows library under Wine and the Linux library must
// turn into the same bytes: one request per image mode, each read in uneven
// pieces, written to <directory>/<name>.raw. Both test programs reach the
// library through this table of entry points (GetProcAddress or dlsym), so
// that the sequence of calls is one piece of code.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "do418z.h"

#if defined(_WIN32)
#define SCAN_API __attribute__((stdcall))
#else
#define SCAN_API
#endif

namespace scans {

struct Api {
    int32_t(SCAN_API *InitializeScanner)();
    int32_t(SCAN_API *DoCalibration)(uint32_t, uint32_t, uint32_t);
    int32_t(SCAN_API *GetScannerAbility)(CapabilityRecord *);
    int32_t(SCAN_API *ResetScanner)(ScanParameters *);
    int32_t(SCAN_API *SetScanParameter)(const ScanParameters *);
    int32_t(SCAN_API *StartScan)();
    int32_t(SCAN_API *ReadScan)(uint32_t, uint8_t *, uint32_t);
    int32_t(SCAN_API *StopScan)();
    int32_t(SCAN_API *GetScannerStatusEx)(uint8_t *, uint8_t *, uint8_t *, uint32_t *);
};

// Fills the table with lookup(name); false when an entry is missing.
template <typename Lookup>
bool loadApi(Api &api, Lookup lookup) {
#define SCANS_LOAD(name) api.name = reinterpret_cast<decltype(api.name)>(lookup(#name))
    SCANS_LOAD(InitializeScanner);
    SCANS_LOAD(DoCalibration);
    SCANS_LOAD(GetScannerAbility);
    SCANS_LOAD(ResetScanner);
    SCANS_LOAD(SetScanParameter);
    SCANS_LOAD(StartScan);
    SCANS_LOAD(ReadScan);
    SCANS_LOAD(StopScan);
    SCANS_LOAD(GetScannerStatusEx);
#undef SCANS_LOAD
    return api.InitializeScanner && api.DoCalibration && api.GetScannerAbility && api.ResetScanner &&
           api.SetScanParameter && api.StartScan && api.ReadScan && api.StopScan && api.GetScannerStatusEx;
}

struct Request {
    const char *name;
    uint8_t imageMode;
    uint8_t bitsPerPixel;
    uint8_t halftoneSelect;
    uint16_t dpi;
};

// Line art, error diffusion, grey and colour; 1/2400 inch units.
constexpr Request REQUESTS[] = {
    {"lineart", 0, 1, 0, 150},
    {"diffusion", 1, 1, 2, 100},
    {"grey", 2, 8, 0, 75},
    {"colour", 4, 24, 0, 100},
};
constexpr uint16_t LEFT = 1200, TOP = 1200, WIDTH = 4800, HEIGHT = 3600;  // 2 x 1.5 inch at 0.5 inch

// The piece sizes ReadScan is called with, in turn: none a multiple of a line.
constexpr uint32_t PIECES[] = {1, 4093, 17, 65537, 333, 2};

inline uint32_t lastError(const Api &api) {
    uint8_t a, b, c;
    uint32_t code = 0;
    api.GetScannerStatusEx(&a, &b, &c, &code);
    return code;
}

// Scans `request`; the image bytes, or an empty vector with *error set.
inline std::vector<uint8_t> scan(const Api &api, const Request &request, std::string *error) {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    api.ResetScanner(&p);
    p.left = LEFT;
    p.top = TOP;
    p.width = WIDTH;
    p.height = HEIGHT;
    uint32_t pixels = uint32_t(WIDTH) * request.dpi / 2400;
    if (request.bitsPerPixel == 1) pixels -= pixels % 8;
    uint32_t lines = uint32_t(HEIGHT) * request.dpi / 2400;
    p.pixelsPerLine = uint16_t(pixels);
    p.lineCount = uint16_t(lines);
    p.imageMode = request.imageMode;
    p.bitsPerPixel = request.bitsPerPixel;
    p.halftoneSelect = request.halftoneSelect;
    p.source = 0;
    p.channelSelect = 2;
    p.scanFlags = SP_UNITS_2400;
    const uint32_t bytesPerLine = request.bitsPerPixel == 1 ? pixels / 8 : pixels * (request.bitsPerPixel / 8);
    std::vector<uint8_t> image(size_t(bytesPerLine) * lines);
    if (!api.SetScanParameter(&p)) {
        *error = std::string(request.name) + ": SetScanParameter failed with " + std::to_string(lastError(api));
        return {};
    }
    if (!api.StartScan()) {
        *error = std::string(request.name) + ": StartScan failed with " + std::to_string(lastError(api));
        api.StopScan();
        return {};
    }
    size_t done = 0;
    for (size_t i = 0; done < image.size(); ++i) {
        uint32_t piece = PIECES[i % (sizeof PIECES / sizeof PIECES[0])];
        if (piece > image.size() - done) piece = uint32_t(image.size() - done);
        if (!api.ReadScan(0, image.data() + done, piece)) {
            *error = std::string(request.name) + ": ReadScan failed with " + std::to_string(lastError(api)) +
                     " after " + std::to_string(done) + " bytes";
            api.StopScan();
            return {};
        }
        done += piece;
    }
    if (!api.StopScan()) {
        *error = std::string(request.name) + ": StopScan failed with " + std::to_string(lastError(api));
        return {};
    }
    return image;
}

inline bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace scans
