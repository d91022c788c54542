// Load and unload of the library in a process: the device connection, the
// mapping of the shared block and the process count. A process whose device
// does not open is not counted and works on a zeroed block of its own, so the
// calls that need no device still answer. The child of fork() is such a
// process too: it was never counted, and the connection it inherited belongs
// to its parent.
#include <atomic>
#include <cstring>
#include <new>

#include "api/entry_guard.h"
#include "api/shared_state.h"
#include "link/bridge.h"
#include "platform/device.h"
#include "platform/library_entry.h"
#include "platform/shared_block.h"
#include "platform/thread.h"

namespace {

// Only constant-initialised, trivially destroyed objects here: the library's
// constructor may run attach before this file's own initialisers would, and
// its destructor runs detach after static destructors may have run. The
// block's handle lives on the heap between attach and detach for that reason.
ProcessState processState;
SharedState localState;
SharedState *currentState = &localState;
SharedBlock *block = nullptr;
bool forkHandlerInstalled = false;
void (*detachHook)() = nullptr;

void useLocalState() {
    std::memset(&localState, 0, sizeof localState);
    currentState = &localState;
}

// Runs in the child right after fork(): drop the inherited connection and
// mapping without uncounting, unlocking or unlinking anything, so that the
// child's unload cannot take the parent's place in the count or remove the
// block the parent still uses.
void forgetInheritedAttachment() {
    forgetHolds();
    closeDevice();
    if (!processState.attached) return;
    sharedBlockForget(*block);
    delete block;
    block = nullptr;
    processState.attached = false;
    useLocalState();
}

}  // namespace

SharedState &shared() {
    return *currentState;
}

ProcessState &process() {
    return processState;
}

bool holdTryTake() {
    if (block == nullptr) return true;
    return sharedBlockTryHold(*block);
}

void holdRelease() {
    if (block != nullptr) sharedBlockReleaseHold(*block);
}

bool processAttach() {
    if (processState.attached) return true;
    processState = ProcessState{};
    forgetHolds();
    useLocalState();
    if (!forkHandlerInstalled)
        forkHandlerInstalled = onForkChild(&forgetInheritedAttachment);
    if (!openDevice()) return false;
    auto *handle = new (std::nothrow) SharedBlock;
    if (handle == nullptr) {
        closeDevice();
        return false;
    }
    // The block belongs to the device endpoint opened, whatever directory
    // or link led to it: every process on one device meets in one block.
    const std::string endpoint = deviceEndpoint(openedDeviceInstance());
    if (!sharedBlockAttach(*handle, endpoint, sizeof(SharedState), SHARED_STATE_STAMP)) {
        delete handle;
        closeDevice();
        return false;
    }
    block = handle;
    // The block starts with its layout stamp (checked by sharedBlockAttach).
    auto *state = static_cast<SharedState *>(block->base);
    currentState = state;
    processState.attached = true;
    int32_t count = std::atomic_ref<int32_t>(state->processCount).fetch_add(1) + 1;
    if (count == 1) {
        // The only process: nothing calibrated or initialised survives.
        std::memset(state->calibrationArea, 0, sizeof state->calibrationArea);
        state->initCount = 0;
        state->initFailure = 0;
    }
    return true;
}

void setDetachHook(void (*hook)()) {
    detachHook = hook;
}

// The process is ending with the library loaded (Windows: ExitProcess). Its
// other threads, the scan reader among them, are already gone, so nothing of
// its scan can be ended in order; the system closes the device and drops
// the hold, and what the process left raised is taken over like a killed
// one's.
void processEnding() {
    if (!processState.attached) return;
    std::atomic_ref<int32_t>(currentState->processCount).fetch_sub(1);
}

void processDetach() {
    if (detachHook != nullptr) detachHook();
    closeDevice();
    if (!processState.attached) return;
    // Whatever this process still holds goes with its handle on the block:
    // counters it leaves raised are taken over by the next call elsewhere.
    forgetHolds();
    std::atomic_ref<int32_t>(currentState->processCount).fetch_sub(1);
    sharedBlockDetach(*block);
    delete block;
    block = nullptr;
    processState.attached = false;
    useLocalState();
}
