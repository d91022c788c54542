// Translation of a scan request into the scan geometry (in SharedState) and
// the chip program of the scan (the scan column of the register save list).
#pragma once
#include <cstdint>

#include "do418z.h"

// 0 or 151: the request against the limits of a CapabilityRecordEx image.
int validateScanParameters(const ScanParameters &parameters, const uint8_t *abilityRecord);

// The worker behind SetScanParameter; may change pixelsPerLine of the
// working copy (widening). 0 or an error code.
int setupScan(ScanParameters &working);
