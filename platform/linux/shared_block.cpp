// The process-shared block as one named POSIX shared-memory object guarded by
// open-file-description record locks on the object itself: byte 0 is held
// shared by every process that has the block mapped (membership), byte 1 is
// held exclusively while a process attaches or detaches (serialisation),
// byte 2 exclusively by the process that holds the device (the hold).
// Record locks belong to the open file description, so they vanish with a
// killed process: whoever next finds byte 0 free knows it is alone and makes
// the block afresh, and the last one out removes the name. The first four
// bytes of the block hold its layout stamp, written while the maker still
// holds the serialising lock, so a later process checks it before mapping.
#include "platform/shared_block.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t MEMBERSHIP_BYTE = 0;
constexpr off_t SERIAL_BYTE = 1;
constexpr off_t HOLD_BYTE = 2;

// One byte lock; wait = false tries once. False when it was not granted.
bool lockByte(int fd, off_t byte, short type, bool wait) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    request.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// True when `fd` is still the object the name refers to: a departing last
// process may have removed the name while this one waited for the lock.
bool stillNamed(int fd, const std::string &name) {
    int check = shm_open(name.c_str(), O_RDONLY, 0);
    if (check < 0) return false;
    struct stat ours {}, named {};
    bool same = fstat(fd, &ours) == 0 && fstat(check, &named) == 0 && ours.st_dev == named.st_dev &&
                ours.st_ino == named.st_ino;
    close(check);
    return same;
}

// True when the object belongs to this user and nobody else may open it: a
// block another user made (or could write) is never trusted with the
// counters that keep processes off the device.
bool ownedPrivately(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// 64-bit FNV-1a: a short fixed-width name for a path of any length.
uint64_t nameHash(const std::string &text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

}  // namespace

std::string sharedBlockName(const std::string &key, uint32_t stamp) {
    // Two spellings of one directory must meet in one block.
    std::string canonical = key;
    if (char *resolved = realpath(key.c_str(), nullptr)) {
        canonical = resolved;
        free(resolved);
    }
    char name[64];
    std::snprintf(name, sizeof name, "/do418z-%016llx-%08x",
                  static_cast<unsigned long long>(nameHash(canonical)), static_cast<unsigned>(stamp));
    return name;
}

bool sharedBlockAttach(SharedBlock &block, const std::string &key, size_t size, uint32_t stamp) {
    if (block.base != nullptr) return true;
    if (size < sizeof stamp || size > static_cast<size_t>(LLONG_MAX)) return false;
    std::string name = sharedBlockName(key, stamp);
    for (;;) {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        if (!ownedPrivately(fd) || !lockByte(fd, SERIAL_BYTE, F_WRLCK, true)) {
            close(fd);
            return false;
        }
        if (!stillNamed(fd, name)) {
            // Removed by the last process of the previous generation: start
            // over with whatever the name refers to now.
            close(fd);
            continue;
        }
        bool created = false;
        if (lockByte(fd, MEMBERSHIP_BYTE, F_WRLCK, false)) {
            // Nobody holds the block: new, or left behind by processes that
            // died. Either way it starts zeroed.
            created = true;
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
                pwrite(fd, &stamp, sizeof stamp, 0) != static_cast<ssize_t>(sizeof stamp)) {
                shm_unlink(name.c_str());
                close(fd);
                return false;
            }
        }
        // A write lock turns into a read lock atomically, so no other process
        // sees byte 0 free in between.
        struct stat info {};
        uint32_t found = 0;
        if (!lockByte(fd, MEMBERSHIP_BYTE, F_RDLCK, true) || fstat(fd, &info) != 0 ||
            static_cast<size_t>(info.st_size) != size ||
            pread(fd, &found, sizeof found, 0) != static_cast<ssize_t>(sizeof found) || found != stamp) {
            // Not a block of this layout: never map what this build did not make.
            close(fd);  // drops both locks
            return false;
        }
        lockByte(fd, SERIAL_BYTE, F_UNLCK, false);
        void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            close(fd);
            return false;
        }
        block.base = base;
        block.size = size;
        block.memoryFd = fd;
        block.name = name;
        block.created = created;
        return true;
    }
}

void sharedBlockDetach(SharedBlock &block) {
    if (block.base == nullptr) return;
    int fd = block.memoryFd;
    if (lockByte(fd, SERIAL_BYTE, F_WRLCK, true)) {
        // Alone when the shared hold on byte 0 can be raised to exclusive.
        if (lockByte(fd, MEMBERSHIP_BYTE, F_WRLCK, false) && stillNamed(fd, block.name))
            shm_unlink(block.name.c_str());
    }
    munmap(block.base, block.size);
    close(fd);  // drops both locks
    block.base = nullptr;
    block.size = 0;
    block.memoryFd = -1;
    block.name.clear();
    block.created = false;
}

void sharedBlockForget(SharedBlock &block) {
    if (block.base == nullptr) return;
    munmap(block.base, block.size);
    // The parent still refers to the same open file description, so its
    // locks stay.
    close(block.memoryFd);
    block.base = nullptr;
    block.size = 0;
    block.memoryFd = -1;
    block.name.clear();
    block.created = false;
}

bool sharedBlockTryHold(SharedBlock &block) {
    if (block.base == nullptr) return false;
    // Locks of one open file description never conflict with each other, so
    // asking again for a hold this handle has is granted at once.
    return lockByte(block.memoryFd, HOLD_BYTE, F_WRLCK, false);
}

void sharedBlockReleaseHold(SharedBlock &block) {
    if (block.base == nullptr) return;
    lockByte(block.memoryFd, HOLD_BYTE, F_UNLCK, false);
}
