// The block of memory shared by every process that has the library loaded
// for one device directory: a named POSIX shared-memory object. The first
// live process creates it zeroed; it is never created twice while a live
// process holds it; once no live process holds it (also after a process was
// killed) the next one starts from a fresh zeroed block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct SharedBlock {
    void *base = nullptr;     // the mapping, size bytes
    size_t size = 0;
    int memoryFd = -1;        // shared-memory object, held with a shared lock
    std::string name;         // its name
    bool created = false;     // this process found itself alone and made it afresh
};

// Maps the block of `key` (the library: its device endpoint) holding `size`
// bytes of layout `stamp`: builds with different layouts use different
// names and never share a block. False when the platform refuses.
bool sharedBlockAttach(SharedBlock &block, const std::string &key, size_t size, uint32_t stamp);

// Unmaps the block; the last live process removes its name.
void sharedBlockDetach(SharedBlock &block);

// Drops this process's handle without touching the locks or the name: for
// the child of fork(), whose descriptor shares the parent's locks.
void sharedBlockForget(SharedBlock &block);

// The device hold: an exclusive lock on the block that one process at a time
// keeps while it uses the device. The kernel drops it when the process dies,
// so a process that gets it knows no live process holds the device. True
// when this handle now holds it (also when it already did); never waits.
bool sharedBlockTryHold(SharedBlock &block);
void sharedBlockReleaseHold(SharedBlock &block);

// The name sharedBlockAttach uses for key and stamp (tests look it up).
std::string sharedBlockName(const std::string &key, uint32_t stamp);
