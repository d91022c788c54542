// Loading libdo418z.so with dlopen, its entry-point table, and the choice of
// the device instance before loading. The endpoint probe only connects and
// closes: it is the same test the library makes when it opens a device.
#include "tools/frontend/driver_api.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace frontend {
namespace {

// Instances 0 through 126 are 127 endpoints, do418z0 to do418z126.
constexpr int MAX_INSTANCE = 126;

// readlink does not add a terminator, hence the size minus one and the explicit '\0'; an empty
// string means the path could not be read.
std::string programDirectory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return "";
    *slash = '\0';
    return path;
}

// Leaves a null slot when the symbol is missing; the caller decides which slots are required.
template <typename Function>
void bind(void *handle, const char *name, Function *&slot) {
    slot = reinterpret_cast<Function *>(dlsym(handle, name));
}

std::string endpointPath(const std::string &directory, int instance) {
    return directory + "/do418z" + std::to_string(instance);
}

// The address is zero-initialised and the path must be shorter than sun_path, so the copied path
// always ends in a terminator. connect succeeds only while something listens, so a leftover socket
// file counts as no answer.
bool endpointAnswers(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool answered = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

// This process's selection directory: made by mkdtemp (private to this
// user, a name nobody can guess or take first), used for every selection of
// the process and removed with its link when the program ends. The library
// keys its shared state by the endpoint the link leads to, so processes that
// pick the same instance through their own directories still share it.
char selectionDirectory[PATH_MAX] = "";
// Empty until the first selection that needs a link, then filled once for the rest of the process.
char selectionLink[PATH_MAX] = "";

// The link goes first because rmdir only removes an empty directory.
void removeSelectionDirectory() {
    if (selectionLink[0] != '\0') unlink(selectionLink);
    if (selectionDirectory[0] != '\0') rmdir(selectionDirectory);
}

// Only the first successful call creates anything; later calls return true at once.
bool makeSelectionDirectory(std::string *error) {
    if (selectionDirectory[0] != '\0') return true;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/do418z-select-XXXXXX";
    const std::string link = pattern + "/do418z0";
    // mkdtemp replaces the six X characters in place, so the pattern plus "/do418z0" is exactly as
    // long as the final link path.
    if (link.size() >= sizeof selectionLink) {
        *error = "the runtime directory's path is too long: " + pattern;
        return false;
    }
    pattern.copy(selectionDirectory, pattern.size());
    selectionDirectory[pattern.size()] = '\0';
    if (mkdtemp(selectionDirectory) == nullptr) {
        *error = "cannot create a directory like " + pattern + ": " + std::strerror(errno);
        // Cleared so that a later call tries again instead of using a directory that was never
        // made.
        selectionDirectory[0] = '\0';
        return false;
    }
    const std::string made = std::string(selectionDirectory) + "/do418z0";
    made.copy(selectionLink, made.size());
    selectionLink[made.size()] = '\0';
    // Registered only once, because later calls return before reaching this line.
    std::atexit(removeSelectionDirectory);
    return true;
}

}  // namespace

// Any library loaded before is unloaded first. RTLD_NOW resolves every symbol at load, so a
// library with missing dependencies fails here and not at its first call.
bool driverLoadFrom(DriverApi &api, const std::string &path, std::string *error) {
    driverUnload(api);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        *error = "cannot load the driver " + path + ": " + (reason ? reason : "unknown reason");
        return false;
    }
    api.handle = handle;
    api.path = path;
    bind(handle, "InitializeScanner", api.InitializeScanner);
    bind(handle, "GetScannerAbility", api.GetScannerAbility);
    bind(handle, "GetScannerAbilityEx", api.GetScannerAbilityEx);
    bind(handle, "ResetScanner", api.ResetScanner);
    bind(handle, "SetScanParameter", api.SetScanParameter);
    bind(handle, "GetScannerStatusEx", api.GetScannerStatusEx);
    bind(handle, "CheckPushButton", api.CheckPushButton);
    bind(handle, "InitialButton", api.InitialButton);
    bind(handle, "ReadPushButton", api.ReadPushButton);
    bind(handle, "StartScan", api.StartScan);
    bind(handle, "ReadScan", api.ReadScan);
    bind(handle, "StopScan", api.StopScan);
    bind(handle, "DoCalibration", api.DoCalibration);
    bind(handle, "GetCalibrationStatus", api.GetCalibrationStatus);
    bind(handle, "SetGammaTable", api.SetGammaTable);
    bind(handle, "SetScanBlockSizes", api.SetScanBlockSizes);
    // Only these nine slots are required; StartScan, ReadScan, StopScan and the others may stay
    // null and must be tested before use.
    if (!api.InitializeScanner || !api.GetScannerAbility || !api.GetScannerAbilityEx || !api.ResetScanner ||
        !api.SetScanParameter || !api.GetScannerStatusEx || !api.CheckPushButton || !api.InitialButton ||
        !api.ReadPushButton) {
        *error = path + " is not the do418z driver (entry points are missing)";
        driverUnload(api);
        return false;
    }
    return true;
}

// A copy in ../lib next to the executable comes first; otherwise DRIVER_SONAME goes through
// dlopen's normal search.
bool driverLoad(DriverApi &api, std::string *error) {
    std::string beside = programDirectory() + "/../lib/libdo418z.so";
    if (access(beside.c_str(), R_OK) == 0) return driverLoadFrom(api, beside, error);
    return driverLoadFrom(api, DRIVER_SONAME, error);
}

// All slots return to null so nothing can call into an unloaded library.
void driverUnload(DriverApi &api) {
    if (api.handle != nullptr) dlclose(api.handle);
    api = DriverApi{};
}

// Returns 0 when no library is loaded or it has no GetScannerStatusEx.
uint32_t driverTakeError(const DriverApi &api) {
    uint8_t a = 0, b = 0, c = 0;
    uint32_t code = 0;
    if (api.GetScannerStatusEx) api.GetScannerStatusEx(&a, &b, &c, &code);
    return code;
}

// Fixed-width record fields may lack a terminator, so strnlen bounds the read; padding is trimmed,
// so "DO418Z  " becomes "DO418Z".
std::string recordText(const char *field, size_t size) {
    std::string text(field, strnlen(field, size));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string deviceDirectoryInUse() {
    const char *configured = std::getenv("DO418Z_DEVICE_DIR");
    return configured && *configured ? configured : "/run/do418z";
}

// Tries all 127 endpoint paths in ascending order, so found is sorted and its front is the lowest
// answering instance.
std::vector<int> answeringInstances(const std::string &directory) {
    std::vector<int> found;
    for (int instance = 0; instance <= MAX_INSTANCE; ++instance) {
        std::string path = endpointPath(directory, instance);
        struct stat info {};
        // Only sockets are worth a connection attempt.
        if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        if (endpointAnswers(path)) found.push_back(instance);
    }
    return found;
}

// If the chosen instance is the lowest that answers, the library reaches it without help.
// Otherwise a private directory gets a single link named do418z0 pointing at it, and
// DO418Z_DEVICE_DIR is set to that directory: with instances 0 and 3 answering, choosing 3 links
// do418z0 to <dir>/do418z3.
bool selectInstance(int instance, std::string *error) {
    std::string directory = deviceDirectoryInUse();
    if (instance < 0 || instance > MAX_INSTANCE) {
        *error = "device instance " + std::to_string(instance) + " is out of range (0..126)";
        return false;
    }
    std::vector<int> answering = answeringInstances(directory);
    bool present = false;
    for (int found : answering) present = present || found == instance;
    if (!present) {
        *error = "no scanner answers at " + endpointPath(directory, instance);
        return false;
    }
    // The library opens the first instance that answers by itself.
    if (answering.front() == instance) return true;

    // The target is made absolute so the link still resolves from inside the selection directory,
    // even when the configured directory is relative.
    char *resolved = realpath(directory.c_str(), nullptr);
    std::string target = endpointPath(resolved ? resolved : directory, instance);
    std::free(resolved);
    if (!makeSelectionDirectory(error)) return false;
    // symlink fails when the name already exists, so the link of an earlier selection is removed
    // first.
    unlink(selectionLink);
    if (symlink(target.c_str(), selectionLink) != 0) {
        *error = std::string("cannot link ") + selectionLink + ": " + std::strerror(errno);
        return false;
    }
    // setenv replaces any earlier value, so later reads of DO418Z_DEVICE_DIR, deviceDirectoryInUse
    // among them, see the selection directory.
    setenv("DO418Z_DEVICE_DIR", selectionDirectory, 1);
    return true;
}

}  // namespace frontend
