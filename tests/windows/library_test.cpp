// The Windows library under Wine: its export and import tables, every entry
// point called by ordinal and by name with the stack pointer watched, and the
// library against the virtual scanner through the device stand-in: start-up,
// calibration, capabilities, the four kinds of scan (written out for the
// comparison with the Linux library), and two processes sharing the state
// through the library's shared section, one of them killed while it holds a
// scan session.
//
// library_test exports DLL PORT
// library_test scan DLL PORT OUTDIR
// library_test share DLL PORT           (starts "hold" children of itself)
#include "device_standin.h"

#include <cstdlib>
#include <string>

#include "check.h"
#include "scan_requests.h"

namespace {

// One export of the library as the tests expect it; arguments counts the 32-bit words the entry
// must remove from the stack, and callWatchingStack pushes exactly that many zeros.
struct Entry {
    int ordinal;
    const char *name;
    int arguments;
    bool returnsOne;  // does nothing but return 1
};

// The export table of the library: every name at its ordinal; 62 and 63 are
// empty.
const Entry EXPORTS[] = {
    {2, "InitializeScanner", 0, false},
    {3, "ResetScanner", 1, false},
    {4, "GetScannerAbility", 1, false},
    {5, "SetScanParameter", 1, false},
    {6, "GetADFStatus", 1, false},
    {7, "StartScan", 0, false},
    {8, "ReadScan", 3, false},
    {9, "StopScan", 0, false},
    {10, "DoCalibration", 3, false},
    {11, "DoPaperFeed", 0, true},
    {12, "SetGammaTable", 3, false},
    {13, "ChooseScanner", 0, true},
    {14, "InitializeDriver", 0, true},
    {15, "TerminateDriver", 0, true},
    {16, "_InitializeScanner", 0, false},
    {17, "_ResetScanner", 1, false},
    {18, "_GetScannerAbility", 1, false},
    {19, "_SetScanParameter", 1, false},
    {20, "_GetADFStatus", 1, false},
    {21, "_StartScan", 0, false},
    {22, "_ReadScan", 3, false},
    {23, "_StopScan", 0, false},
    {24, "_DoCalibration", 3, false},
    {25, "_DoPaperFeed", 0, true},
    {26, "_SetGammaTable", 3, false},
    {27, "_ChooseScanner", 1, true},
    {28, "_InitializeDriver", 0, true},
    {29, "_TerminateDriver", 0, true},
    {30, "GetEOPStatus", 0, true},
    {31, "SlowDownScanSpeed", 0, true},
    {32, "SpeedUpScanSpeed", 0, true},
    {33, "SetSpeedMode", 1, true},
    {34, "GetScannerStatus", 4, false},
    {35, "_GetEOPStatus", 0, true},
    {36, "_SlowDownScanSpeed", 0, true},
    {37, "_SpeedUpScanSpeed", 0, true},
    {38, "_SetSpeedMode", 1, true},
    {39, "_GetScannerStatus", 4, false},
    {40, "SetPrintPortMode", 1, true},
    {41, "LampOn", 0, true},
    {42, "LampOff", 0, true},
    {43, "_SetPrintPortMode", 1, true},
    {44, "_LampOn", 0, true},
    {45, "_LampOff", 0, true},
    {46, "GetScannerAbilityEx", 1, false},
    {47, "GetEOPStatusEx", 1, false},
    {48, "FlatbedTransLightSwitch", 1, true},
    {49, "_GetScannerAbilityEx", 1, false},
    {50, "_GetEOPStatusEx", 1, false},
    {51, "_FlatbedTransLightSwitch", 1, true},
    {52, "GetScannerStatusEx", 4, false},
    {53, "_GetScannerStatusEx", 4, false},
    {54, "ResetPushButton", 0, true},
    {55, "CheckPushButton", 1, false},
    {56, "InitialButton", 1, false},
    {57, "ReadPushButton", 1, false},
    {58, "_ResetPushButton", 0, true},
    {59, "_CheckPushButton", 1, false},
    {60, "_InitialButton", 1, false},
    {61, "_ReadPushButton", 1, false},
    {64, "SetScanBlockSizes", 1, false},
    {65, "_SetScanBlockSizes", 1, false},
    {66, "GetCalibrationStatus", 1, false},
    {67, "_GetCalibrationStatus", 1, false},
    {68, "WriteGammaShadingTable", 6, false},
    {69, "_WriteGammaShadingTable", 6, false},
    {70, "ReadGammaShadingTable", 6, false},
    {71, "_ReadGammaShadingTable", 6, false},
    {72, "ReadLampOnOffData", 2, false},
    {73, "_ReadLampOnOffData", 2, false},
    {74, "WriteLampOnOffData", 2, false},
    {75, "_WriteLampOnOffData", 2, false},
    {76, "LampOnEx", 2, false},
    {77, "_LampOnEx", 2, false},
    {78, "LampOffEx", 2, false},
    {79, "_LampOffEx", 2, false},
};
// Bounds for the export directory: Base and Base + NumberOfFunctions - 1 must both fall inside
// 2..79, so no slot exists outside the table below.
constexpr int FIRST_ORDINAL = 2, LAST_ORDINAL = 79;

// Compared with _stricmp, so an import written as "kernel32.dll" matches as well.
const char *const SYSTEM_LIBRARIES[] = {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"};

// Linear search over EXPORTS; it returns nullptr for 62, 63 and any ordinal outside 2..79, which
// checkExportTable reads as "this slot must be empty".
const Entry *entryAt(int ordinal) {
    for (const Entry &e : EXPORTS)
        if (e.ordinal == ordinal) return &e;
    return nullptr;
}

// In a loaded module the HMODULE is the image base: the DOS header sits there, and e_lfanew is the
// offset of the NT headers; the cast reads them as the 32-bit PE layout.
IMAGE_NT_HEADERS32 *headersOf(HMODULE module) {
    auto *base = reinterpret_cast<uint8_t *>(module);
    return reinterpret_cast<IMAGE_NT_HEADERS32 *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
}

// Calls fn with `arguments` zero words pushed, stdcall style; reports the
// stack pointer before the pushes and after the return. A callee that
// removes exactly its arguments leaves them equal.
uint32_t callWatchingStack(void *fn, uint32_t arguments, uint32_t *before, uint32_t *after) {
    // esi keeps esp from before the pushes and survives the call because the callee must preserve
    // it; edi takes esp after the return; esp is then reset from esi so this frame is intact
    // whatever the callee removed. With 3 arguments, 12 bytes are pushed: a stdcall "ret 12"
    // leaves edi == esi, and a callee that leaves them reports "stack moved by -12".
    uint32_t result, espBefore, espAfter;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "jecxz 2f\n"
        "1:\n\t"
        "pushl $0\n\t"
        "loop 1b\n"
        "2:\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=S"(espBefore), "=D"(espAfter), "+c"(arguments), "+b"(fn)
        :
        : "edx", "memory", "cc");
    *before = espBefore;
    *after = espAfter;
    // eax is the callee's return value; edx is listed as clobbered because a called function may
    // change it freely.
    return result;
}

// Records a failed check and still returns nullptr, so callers must test the handle themselves.
HMODULE loadLibrary(const char *path) {
    HMODULE library = LoadLibraryA(path);
    CHECK(library != nullptr, std::string("LoadLibrary ") + path);
    return library;
}

// ---- exports ----

void checkExportTable(HMODULE library) {
    auto *base = reinterpret_cast<uint8_t *>(library);
    const IMAGE_DATA_DIRECTORY &dir = headersOf(library)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto *exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    auto *functions = reinterpret_cast<DWORD *>(base + exports->AddressOfFunctions);
    auto *names = reinterpret_cast<DWORD *>(base + exports->AddressOfNames);
    auto *nameOrdinals = reinterpret_cast<WORD *>(base + exports->AddressOfNameOrdinals);
    // Base is the ordinal of functions[0], so functions[i] belongs to ordinal Base + i; with Base
    // 2 and 78 functions the last ordinal is 79.
    CHECK(exports->Base >= DWORD(FIRST_ORDINAL), "no ordinal below 2");
    CHECK(exports->Base + exports->NumberOfFunctions - 1 <= DWORD(LAST_ORDINAL), "no ordinal above 79");
    // Every slot of the function table is an entry of the table or empty.
    for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
        int ordinal = int(exports->Base + i);
        CHECK((functions[i] != 0) == (entryAt(ordinal) != nullptr),
              "ordinal " + std::to_string(ordinal) + (entryAt(ordinal) ? " is missing" : " must be empty"));
    }
    // Ordinals 2..79 are 78 slots; without 62 and 63 that leaves 76, one name for each entry.
    CHECK_EQ(76u, exports->NumberOfNames, "exported names");
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char *name = reinterpret_cast<const char *>(base + names[i]);
        // nameOrdinals holds indexes into the function table, not ordinals, so Base is added back.
        int ordinal = int(exports->Base + nameOrdinals[i]);
        const Entry *e = entryAt(ordinal);
        CHECK(e != nullptr && std::strcmp(e->name, name) == 0,
              std::string(name) + " is exported at ordinal " + std::to_string(ordinal));
    }
    // A value below 0x10000 passed as the name pointer is taken by GetProcAddress as an ordinal,
    // so the two lookups must reach the same address.
    for (const Entry &e : EXPORTS) {
        CHECK(GetProcAddress(library, e.name) != nullptr, std::string(e.name) + " found by name");
        CHECK(GetProcAddress(library, e.name) ==
                  GetProcAddress(library, reinterpret_cast<LPCSTR>(uintptr_t(e.ordinal))),
              std::string(e.name) + " is the same entry by name and by ordinal");
    }
    for (int ordinal : {62, 63})
        CHECK(GetProcAddress(library, reinterpret_cast<LPCSTR>(uintptr_t(ordinal))) == nullptr,
              "ordinal " + std::to_string(ordinal) + " is empty");
}

// Each entry is called twice, found by ordinal and by name, with all-zero arguments, so pointer
// parameters are null; only the stubs have their result checked.
void checkCallingConvention(HMODULE library) {
    for (const Entry &e : EXPORTS) {
        for (bool byOrdinal : {true, false}) {
            void *fn = reinterpret_cast<void *>(
                byOrdinal ? GetProcAddress(library, reinterpret_cast<LPCSTR>(uintptr_t(e.ordinal)))
                          : GetProcAddress(library, e.name));
            std::string what = std::string(e.name) + (byOrdinal ? " by ordinal" : " by name");
            // CHECK returns its condition, so a missing entry is skipped instead of being called
            // through a null pointer.
            if (!CHECK(fn != nullptr, what + " found")) continue;
            uint32_t before = 0, after = 0;
            uint32_t result = callWatchingStack(fn, uint32_t(e.arguments), &before, &after);
            CHECK(before == after, what + " removes exactly its " + std::to_string(e.arguments) +
                                       " arguments (stack moved by " + std::to_string(int(after - before)) + ")");
            if (e.returnsOne) CHECK_EQ(1u, result, what + " returns 1");
        }
    }
}

// Walks the import descriptors up to the all-zero one that ends the array; each must name one of
// SYSTEM_LIBRARIES.
void checkImportTable(HMODULE library) {
    auto *base = reinterpret_cast<uint8_t *>(library);
    const IMAGE_DATA_DIRECTORY &dir = headersOf(library)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int count = 0;
    for (auto *entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); entry->Name != 0;
         ++entry, ++count) {
        const char *name = reinterpret_cast<const char *>(base + entry->Name);
        bool system = false;
        for (const char *allowed : SYSTEM_LIBRARIES) system = system || _stricmp(name, allowed) == 0;
        CHECK(system, std::string("imports only system libraries, not ") + name);
    }
    // Catches an import directory whose first descriptor is already the terminator, where the loop
    // would pass without checking anything.
    CHECK(count > 0, "the import table was read");
    const IMAGE_DATA_DIRECTORY &delayed =
        headersOf(library)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    // With no delay-load directory, every imported library is one the loop above has checked.
    CHECK(delayed.VirtualAddress == 0, "no delay-loaded imports");
    CHECK(standin::importedAddress(library, "USER32.dll", "wsprintfA") != nullptr, "wsprintfA comes from USER32");
}

// Two loads: with no device, where the load must fail after trying every instance, and with the
// virtual scanner, where the table checks and the calls of every entry run.
int runExports(const char *dll, uint16_t port) {
    // No device at any instance: the library looks for it in 0..126 and
    // refuses to load.
    CHECK(standin::install(0), "stand-in installed");
    HMODULE refused = LoadLibraryA(dll);
    CHECK(refused == nullptr, "without a device the library refuses to load");
    if (refused != nullptr) FreeLibrary(refused);
    // 127 attempts are instances 0 through 126.
    CHECK_EQ(127u, standin::state().opens, "device instances tried at load");
    // With the virtual scanner at instance 0 it loads, and every entry is
    // called with a device behind it.
    standin::state().port = port;
    // The counter is reset so the next check counts only the opens of this second load.
    standin::state().opens = 0;
    HMODULE library = loadLibrary(dll);
    // Without a loaded library the table and calling-convention checks cannot run.
    if (library == nullptr) return check::summary("library_test exports");
    CHECK(standin::libraryUsesStandIn(library), "the library's device calls reach the stand-in");
    CHECK_EQ(1u, standin::state().opens, "instance 0 opened at load");
    checkExportTable(library);
    checkImportTable(library);
    checkCallingConvention(library);
    CHECK(standin::state().violations.empty(), "no call broke a rule of the driver");
    for (const std::string &v : standin::state().violations) std::printf("  violation: %s\n", v.c_str());
    FreeLibrary(library);
    return check::summary("library_test exports");
}

// ---- against the virtual scanner ----

bool loadScanApi(HMODULE library, scans::Api &api) {
    // The lookup is GetProcAddress by name; it returns false if any of the nine entries is
    // missing.
    return scans::loadApi(api, [library](const char *name) { return reinterpret_cast<void *>(GetProcAddress(library, name)); });
}

void reportViolations() {
    CHECK(standin::state().violations.empty(), "no call broke a rule of the driver");
    for (const std::string &v : standin::state().violations) std::printf("  violation: %s\n", v.c_str());
}

// A 1 inch square at LEFT/TOP in 1/2400 inch units (2400 = one inch), read as 75 x 75 pixels of
// 8-bit grey, which is 5625 bytes. The record is zeroed and filled by ResetScanner before these
// fields are overridden, so every other field holds a defined value.
ScanParameters smallRequest(const scans::Api &api) {
    ScanParameters p;
    std::memset(&p, 0, sizeof p);
    api.ResetScanner(&p);
    p.left = scans::LEFT;
    p.top = scans::TOP;
    p.width = 2400;
    p.height = 2400;
    p.pixelsPerLine = 75;
    p.lineCount = 75;
    p.imageMode = 2;
    p.bitsPerPixel = 8;
    p.channelSelect = 2;
    p.scanFlags = SP_UNITS_2400;
    return p;
}

// Runs the same sequence as linux_scans (start-up twice, calibration, capabilities, the four
// scans), then unloads in the middle of a scan and loads again.
int runScan(const char *dll, uint16_t port, const std::string &outDir) {
    CHECK(standin::install(port), "stand-in installed");
    HMODULE library = loadLibrary(dll);
    if (library == nullptr) return check::summary("library_test scan");
    CHECK(standin::libraryUsesStandIn(library), "the library's device calls reach the stand-in");
    scans::Api api{};
    if (!CHECK(loadScanApi(library, api), "entry points found")) return check::summary("library_test scan");
    standin::State &st = standin::state();

    // A cold chip: the full path, which writes on-board memory and reads the
    // FIFO (bulk chunks). Then the short path: nothing but register requests.
    CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner, full path");
    CHECK_EQ(0u, scans::lastError(api), "status after the full path");
    const uint32_t bulkAfterFull = st.bulkSetups, requestsAfterFull = st.requests;
    CHECK(bulkAfterFull > 0, "the full path moved bulk chunks");
    CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner, short path");
    CHECK_EQ(bulkAfterFull, st.bulkSetups, "the short path moves no bulk chunk");
    // The second start-up must use fewer than a quarter of the requests counted so far: with 400
    // counted, it may use at most 99.
    CHECK(st.requests - requestsAfterFull < requestsAfterFull / 4, "the short path is short");

    CHECK_EQ(1, api.DoCalibration(0, 0, 0), "DoCalibration");
    CHECK_EQ(0u, scans::lastError(api), "status after DoCalibration");
    CapabilityRecord record;
    // Filled with 0xEE so a field the call leaves unwritten cannot pass the checks as zero.
    std::memset(&record, 0xEE, sizeof record);
    CHECK_EQ(1, api.GetScannerAbility(&record), "GetScannerAbility");
    // The model field is 8 bytes padded with spaces and has no terminator, so it is compared with
    // memcmp.
    CHECK(std::memcmp(record.model, "DO418Z  ", 8) == 0, "model in the capability record");
    CHECK(record.maxWidth > 0 && record.maxLength > 0, "glass size in the capability record");

    // Each image is written to OUTDIR/<name>.raw, the same file names linux_scans writes, for the
    // byte comparison.
    for (const scans::Request &request : scans::REQUESTS) {
        std::string error;
        std::vector<uint8_t> image = scans::scan(api, request, &error);
        if (!CHECK(!image.empty(), std::string(request.name) + " scan: " + error)) continue;
        CHECK(scans::writeFile(outDir + "/" + request.name + ".raw", image), std::string(request.name) + " written");
    }

    // Unloaded in the middle of a scan: FreeLibrary returns, the library
    // goes once its reader has ended and has given the session back, and a
    // fresh load finds the device free.
    ScanParameters p = smallRequest(api);
    uint8_t first = 0;
    CHECK_EQ(1, api.SetScanParameter(&p), "SetScanParameter before the unload");
    CHECK_EQ(1, api.StartScan(), "StartScan before the unload");
    CHECK_EQ(1, api.ReadScan(0, &first, 1), "ReadScan before the unload");
    FreeLibrary(library);
    // Polls up to 3000 x 10 ms = 30 s; GetModuleHandleA looks for the base name, so this only
    // works when DLL names a file called do418z.dll.
    for (int i = 0; i < 3000 && GetModuleHandleA("do418z.dll") != nullptr; ++i) Sleep(10);
    CHECK(GetModuleHandleA("do418z.dll") == nullptr, "the library is gone after its reader ended");
    library = loadLibrary(dll);
    if (library != nullptr && CHECK(loadScanApi(library, api), "entry points found again")) {
        CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner after the unload in the middle of a scan");
        std::string error;
        // REQUESTS[2] is the grey scan.
        CHECK(!scans::scan(api, scans::REQUESTS[2], &error).empty(), "a scan after the reload: " + error);
        FreeLibrary(library);
    }
    reportViolations();
    return check::summary("library_test scan");
}

// ---- two processes ----

std::string eventName(const char *what, DWORD pid) {
    return std::string("do418z-test-") + what + "-" + std::to_string(pid);
}

// A child: opens a scan session, says so, and holds it until told to let go;
// or ("exit") starts the scan, says so and ends the process at once, scan
// running and library loaded.
int runHold(const char *dll, uint16_t port, DWORD parent, bool exitScanning) {
    // The events already exist, created by runShare, so a child whose parent has not made them
    // fails with code 3.
    HANDLE holding = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName("holding", parent).c_str());
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, eventName("release", parent).c_str());
    if (holding == nullptr || release == nullptr || !standin::install(port)) return 3;
    HMODULE library = LoadLibraryA(dll);
    scans::Api api{};
    if (library == nullptr || !loadScanApi(library, api)) return 4;
    if (api.InitializeScanner() != 1) return 5;
    ScanParameters p = smallRequest(api);
    if (api.SetScanParameter(&p) != 1) return 6;
    if (exitScanning) {
        uint8_t first = 0;
        if (api.StartScan() != 1 || api.ReadScan(0, &first, 1) != 1) return 9;
        SetEvent(holding);
        // Ends the process with the scan running and the library still loaded, with no StopScan
        // and no FreeLibrary.
        ExitProcess(0);
    }
    SetEvent(holding);
    // Waits up to 120 s for the parent's release before giving the session back.
    if (WaitForSingleObject(release, 120000) != WAIT_OBJECT_0) return 7;
    if (api.StopScan() != 1) return 8;
    FreeLibrary(library);
    return 0;
}

// Starts this executable with the mode, the quoted DLL path, the port and this process's pid,
// which is the five-argument form that main sends to runHold.
PROCESS_INFORMATION startHolder(const char *dll, uint16_t port, const char *mode = "hold") {
    char self[MAX_PATH];
    // A null module handle gives the path of this process's own executable.
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" " + mode + " \"" + dll + "\" " + std::to_string(port) + " " +
                          std::to_string(GetCurrentProcessId());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessA may write into its command line, so it gets a writable copy with its
    // terminator.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        child.hProcess = nullptr;
    return child;
}

// Three children in turn: one holds a session and then lets go, one is killed while it holds a
// session, and one ends itself while its scan is running.
int runShare(const char *dll, uint16_t port) {
    const DWORD self = GetCurrentProcessId();
    // Both events are auto-reset: each wait that succeeds clears the event, so "holding" can be
    // reused for all three holders.
    HANDLE holding = CreateEventA(nullptr, FALSE, FALSE, eventName("holding", self).c_str());
    HANDLE release = CreateEventA(nullptr, FALSE, FALSE, eventName("release", self).c_str());
    CHECK(standin::install(port), "stand-in installed");
    HMODULE library = loadLibrary(dll);
    scans::Api api{};
    if (library == nullptr || !CHECK(loadScanApi(library, api), "entry points found"))
        return check::summary("library_test share");

    // A second process holds a scan session: this one is refused.
    PROCESS_INFORMATION holder = startHolder(dll, port);
    if (CHECK(holder.hProcess != nullptr, "holder started") &&
        CHECK(WaitForSingleObject(holding, 120000) == WAIT_OBJECT_0, "the holder opened its session")) {
        CHECK_EQ(0, api.InitializeScanner(), "InitializeScanner while another process holds a session");
        // Each refusal must leave 150 as the status.
        CHECK_EQ(150u, scans::lastError(api), "refused as busy");
        ScanParameters p = smallRequest(api);
        CHECK_EQ(0, api.SetScanParameter(&p), "SetScanParameter while another process holds a session");
        CHECK_EQ(150u, scans::lastError(api), "refused as busy");
        // It lets go: the device is this process's.
        SetEvent(release);
        CHECK(WaitForSingleObject(holder.hProcess, 120000) == WAIT_OBJECT_0, "the holder ended");
        // Preset to 99 so that a failed GetExitCodeProcess cannot read as a clean exit.
        DWORD code = 99;
        GetExitCodeProcess(holder.hProcess, &code);
        CHECK_EQ(0u, code, "the holder's exit status");
        CloseHandle(holder.hProcess);
        CloseHandle(holder.hThread);
        // The holder's initialisation is in the shared state: this process
        // finds the chip initialised and takes the short path.
        const uint32_t bulkBefore = standin::state().bulkSetups;
        CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner after the holder stopped");
        CHECK_EQ(bulkBefore, standin::state().bulkSetups, "the holder's initialisation is shared: short path");
    }

    // A holder killed in the middle of its session: the next call takes over.
    holder = startHolder(dll, port);
    if (CHECK(holder.hProcess != nullptr, "second holder started") &&
        CHECK(WaitForSingleObject(holding, 120000) == WAIT_OBJECT_0, "the second holder opened its session")) {
        // Ended from outside with exit code 9, its session still open.
        CHECK(TerminateProcess(holder.hProcess, 9) != FALSE, "TerminateProcess");
        // Waits until the process has really ended before the take-over is tried.
        WaitForSingleObject(holder.hProcess, 120000);
        CloseHandle(holder.hProcess);
        CloseHandle(holder.hThread);
        CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner takes over from the killed holder");
        CHECK_EQ(0u, scans::lastError(api), "status after the take-over");
        std::string error;
        CHECK(!scans::scan(api, scans::REQUESTS[2], &error).empty(), "a scan after the take-over: " + error);
    }

    // A holder that ends itself with its scan running: the process ends, and
    // what it left raised is taken over like a killed holder's.
    holder = startHolder(dll, port, "exit");
    if (CHECK(holder.hProcess != nullptr, "third holder started") &&
        CHECK(WaitForSingleObject(holding, 120000) == WAIT_OBJECT_0, "the third holder started its scan")) {
        CHECK(WaitForSingleObject(holder.hProcess, 120000) == WAIT_OBJECT_0, "the third holder ended");
        DWORD code = 99;
        GetExitCodeProcess(holder.hProcess, &code);
        CHECK_EQ(0u, code, "the third holder's exit status");
        CloseHandle(holder.hProcess);
        CloseHandle(holder.hThread);
        CHECK_EQ(1, api.InitializeScanner(), "InitializeScanner takes over from the holder that ended scanning");
        std::string error;
        // REQUESTS[0] is the line-art scan.
        CHECK(!scans::scan(api, scans::REQUESTS[0], &error).empty(), "a scan after that take-over: " + error);
    }
    reportViolations();
    FreeLibrary(library);
    return check::summary("library_test share");
}

// Returns 0 for text that is not a number and for values outside 1..65535; "70000" gives 0.
uint16_t portArgument(const char *text) {
    long port = std::strtol(text, nullptr, 10);
    return port > 0 && port < 65536 ? uint16_t(port) : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Unbuffered so each line is written at once, also when a process ends through ExitProcess or
    // is killed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exports" && argc == 4) return runExports(argv[2], portArgument(argv[3]));
    if (mode == "scan" && argc == 5) return runScan(argv[2], portArgument(argv[3]), argv[4]);
    if (mode == "share" && argc == 4) return runShare(argv[2], portArgument(argv[3]));
    // "hold" and "exit" are left out of the usage text; they are the command lines startHolder
    // builds.
    if ((mode == "hold" || mode == "exit") && argc == 5)
        return runHold(argv[2], portArgument(argv[3]), DWORD(std::strtoul(argv[4], nullptr, 10)), mode == "exit");
    std::fprintf(stderr,
                 "usage: library_test exports DLL PORT | scan DLL PORT OUTDIR | share DLL PORT\n");
    // Exit status 2 means the arguments matched no mode.
    return 2;
}
