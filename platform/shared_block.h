// The block of memory shared by every process that has the library loaded,
// and the device hold beside it. Linux: a named POSIX shared-memory object
// for one device directory (platform/linux/shared_block.cpp). Windows: a
// section of the library image shared between processes
// (platform/windows/shared_block.cpp). The first live process finds it
// zeroed; once no live process holds it (also after a process was killed)
// the next one starts from a fresh zeroed block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform_records.h"  // SharedBlock of the platform being built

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
// keeps while it uses the device. The system drops it when the process dies,
// so a process that gets it knows no live process holds the device. It
// belongs to the process, not to a thread: any thread of the holder may
// release it. True when this handle now holds it (also when it already did);
// never waits.
bool sharedBlockTryHold(SharedBlock &block);
void sharedBlockReleaseHold(SharedBlock &block);

// The name sharedBlockAttach uses for key and stamp (tests look it up).
std::string sharedBlockName(const std::string &key, uint32_t stamp);
