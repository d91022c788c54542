// The calibration driver as the scan start uses it.
#pragma once

// Makes the chip's calibration fit the scan set up last: reapplies the
// stored record of its speed code, or calibrates on the spot. 0 or an
// error code.
int ensureCalibration();
