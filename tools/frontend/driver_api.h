// The driver as every front end sees it: libdo418z.so loaded at run time and
// a table of its exported entry points, plus the choice of the device
// instance the library will open (it opens one when it is loaded, so the
// choice is made before loading). Nothing here uses the library's internals.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "do418z.h"

namespace frontend {

struct DriverApi {
    void *handle = nullptr;  // from dlopen; null when not loaded
    std::string path;        // the file that was loaded

    int32_t (*InitializeScanner)() = nullptr;
    int32_t (*GetScannerAbility)(CapabilityRecord *record) = nullptr;
    int32_t (*GetScannerAbilityEx)(CapabilityRecordEx *record) = nullptr;
    int32_t (*ResetScanner)(ScanParameters *parameters) = nullptr;
    int32_t (*SetScanParameter)(const ScanParameters *parameters) = nullptr;
    int32_t (*GetScannerStatusEx)(uint8_t *a, uint8_t *b, uint8_t *c, uint32_t *error) = nullptr;
    int32_t (*CheckPushButton)(uint16_t *result) = nullptr;
    int32_t (*InitialButton)(ButtonSetup *setup) = nullptr;
    int32_t (*ReadPushButton)(uint8_t *bytes) = nullptr;
    // Scanning, calibration and tables. A library without them still loads;
    // the calls that need one report it as missing.
    int32_t (*StartScan)() = nullptr;
    int32_t (*ReadScan)(uint32_t reserved, void *buffer, uint32_t count) = nullptr;
    int32_t (*StopScan)() = nullptr;
    int32_t (*DoCalibration)(uint32_t a, uint32_t b, uint32_t c) = nullptr;
    int32_t (*GetCalibrationStatus)(uint8_t *status) = nullptr;
    int32_t (*SetGammaTable)(const uint8_t *table, uint32_t channel, uint32_t reserved) = nullptr;
    int32_t (*SetScanBlockSizes)(uint32_t bytes) = nullptr;
};

// The soname the loader finds an installed driver by.
constexpr const char DRIVER_SONAME[] = "libdo418z.so.1";

// Loads the driver: ../lib/libdo418z.so next to the running program when it
// exists (a build tree or an installed prefix), else DRIVER_SONAME through
// the loader's search path. The device directory must be chosen before
// (DO418Z_DEVICE_DIR, selectInstance, startSimulation): the library opens
// its device while it is being loaded. False with *error when no library
// loads or one of the entry points every version has is missing.
bool driverLoad(DriverApi &api, std::string *error);
// The same from one given file.
bool driverLoadFrom(DriverApi &api, const std::string &path, std::string *error);
// Unloads (the library closes its device); the table is cleared.
void driverUnload(DriverApi &api);

// Reads and clears the code the last failing call left (0 when none).
uint32_t driverTakeError(const DriverApi &api);

// A text field of the driver's records (fixed width, padded with spaces,
// not always terminated) as a string without the padding.
std::string recordText(const char *field, size_t size);

// The device directory the library will use: DO418Z_DEVICE_DIR, else
// /run/do418z.
std::string deviceDirectoryInUse();

// Instances 0..126 of the directory whose endpoint accepts a connection,
// in increasing order.
std::vector<int> answeringInstances(const std::string &directory);

// Makes the library about to be loaded open instance `instance` of the
// device directory in use. The library opens the first instance that
// answers, so for any other instance DO418Z_DEVICE_DIR is pointed at a
// private selection directory of this process (made by mkdtemp in
// $XDG_RUNTIME_DIR or /tmp, removed at exit) holding a link do418z0 to the
// chosen endpoint; the library keys its shared state by that endpoint, so
// processes that pick the same instance still share it. False with *error
// when the instance does not answer or the directory cannot be made.
bool selectInstance(int instance, std::string *error);

}  // namespace frontend
