// The process-shared block on Windows: a section of the library image that
// the loader maps once for every process that loads the library (the
// section is marked shared), so it is zero when the first process loads the
// library and lives until the last one has unloaded it or died.
//
// The device hold is a byte-range lock on the library's own file, taken with
// LockFileEx on a handle each process opens at attach, at an offset far
// beyond the end of the file so that no read of the image ever meets it. A
// lock belongs to the handle and so to the process, not to a thread: the
// thread that ends a scan may be another than the one that began it. The
// system drops the lock when the process dies, however it dies, so a process
// that gets it and finds counters raised knows that their owner is gone,
// exactly as with the record lock on Linux. (A named mutex would tell the
// same through WAIT_ABANDONED, but a mutex belongs to the thread that took it
// and only that thread may release it.)
#include "platform/shared_block.h"

#include <windows.h>

namespace {

// Room for SharedState with a margin; attach refuses a larger block.
constexpr size_t SHARED_SECTION_BYTES = 96 * 1024;
constexpr DWORD HOLD_OFFSET = 0x7FFFFF00;

// Initialised, so that it is data of the image, and marked shared, which the
// linker turns into a shared section.
__attribute__((section(".shared"), shared)) alignas(64) unsigned char sharedSection[SHARED_SECTION_BYTES] = {0};

HANDLE lockFileOf(const SharedBlock &block) {
    return reinterpret_cast<HANDLE>(block.lockFile);
}

// The file this code was loaded from.
std::string imagePath() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&sharedSection), &module))
        return std::string();
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    return std::string(path, length);
}

}  // namespace

std::string sharedBlockName(const std::string &, uint32_t) {
    return imagePath();
}

bool sharedBlockAttach(SharedBlock &block, const std::string &key, size_t size, uint32_t stamp) {
    if (block.base != nullptr) return true;
    if (size < sizeof stamp || size > SHARED_SECTION_BYTES) return false;
    std::string name = sharedBlockName(key, stamp);
    if (name.empty()) return false;
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // The first process stamps the zeroed section; a section stamped by
    // another layout cannot happen (the layout is this image's own), but the
    // check costs nothing.
    auto *stampWord = reinterpret_cast<volatile LONG *>(sharedSection);
    LONG found = InterlockedCompareExchange(stampWord, static_cast<LONG>(stamp), 0);
    if (found != 0 && static_cast<uint32_t>(found) != stamp) {
        CloseHandle(file);
        return false;
    }
    block.base = sharedSection;
    block.size = size;
    block.lockFile = reinterpret_cast<intptr_t>(file);
    block.holding = false;
    block.name = name;
    block.created = found == 0;
    return true;
}

void sharedBlockDetach(SharedBlock &block) {
    if (block.base == nullptr) return;
    sharedBlockReleaseHold(block);
    CloseHandle(lockFileOf(block));
    block = SharedBlock{};
}

void sharedBlockForget(SharedBlock &block) {
    sharedBlockDetach(block);
}

bool sharedBlockTryHold(SharedBlock &block) {
    if (block.base == nullptr) return false;
    // Windows locks do not nest: a second request by the same handle would
    // be refused, so the flag answers it.
    if (block.holding) return true;
    OVERLAPPED where{};
    where.Offset = HOLD_OFFSET;
    block.holding = LockFileEx(lockFileOf(block), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                               &where) != FALSE;
    return block.holding;
}

void sharedBlockReleaseHold(SharedBlock &block) {
    if (block.base == nullptr || !block.holding) return;
    OVERLAPPED where{};
    where.Offset = HOLD_OFFSET;
    UnlockFileEx(lockFileOf(block), 0, 1, 0, &where);
    block.holding = false;
}
