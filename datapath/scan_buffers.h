// The ring side's own buffer steps of a scan start (the table and ring
// release, buildScaleTable and freeScanBuffers, are in scan_data.h).
#pragma once
#include <cstdint>

// The memory rule never sizes the ring above this many bytes.
constexpr uint32_t RING_MEMORY_CAP = 2097152;

// The horizontal and vertical scaling tables of the scan set up last, with
// vScaleCursor at the first vertical entry; nothing when hScaleTable is
// already held. 0 or 152.
int allocScaleTables();
// The four error-diffusion rows, error rows zeroed. 0 or 152 (none held).
int allocDiffusionRows();
// The bound of the ring in bytes: what SetScanBlockSizes asked for when that
// is at least one raw line, else one eighth of physical memory when that
// reaches blockBytes (at most RING_MEMORY_CAP), else blockBytes.
uint32_t ringBlockBytes(uint32_t requested, uint32_t rawBytesPerLine, uint32_t blockBytes,
                        uint64_t physicalBytes);
// The colour line (colour only) and the ring: whole raw lines, at most
// blockBytes and the whole scan, halved until an allocation succeeds.
// 0 or 152 (colour line released).
int allocScanBuffers();
