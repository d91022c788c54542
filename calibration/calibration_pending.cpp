// Stand-in for the calibration driver until it is built: a scan starts with
// the chip as the bring-up left it. This file goes when the real
// ensureCalibration arrives.
#include "calibration/calibration.h"

int ensureCalibration() {
    return 0;
}
