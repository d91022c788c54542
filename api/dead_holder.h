// Taking over the device from a process that died holding it: the device is
// brought back to a known state and the shared state the dead process left
// behind is cleared, so that the caller can go on as on an idle scanner.
#pragma once

// Runs with the device hold taken and busyCount or scanCount found raised by
// a process that is gone. 0: the device is stopped, its FIFO empty, lamps
// off, carriage sent home, both counters 0 and no scan left in the shared
// state. Otherwise the device code; nothing is cleared, so the next call
// tries again.
int takeOverDeadHolder();

// Clears what a scan session leaves in the shared state: the counters and
// the data path's buffers, ring counters and reader block. The buffer
// pointers belonged to another address space: they are forgotten, never
// followed or freed.
void clearAbandonedSession();
