// The scan data path: starting a scan and its buffers, the reader thread that
// moves the FIFO into the ring, and the consumer side that takes raw lines out
// of the ring and turns them into the delivered image. This header is what the
// two halves (ring side: scan_start/scan_buffers/reader_thread; line side:
// read_scan/line_convert) promise each other.
#pragma once
#include <cstdint>

// Consumer-side counters of the ring and the line under assembly. They belong
// to the process that holds the scan session (the reader thread writes only
// writeLine; the caller's thread everything else).
struct ConsumerState {
    uint16_t writeLine;     // raw lines completely written (reader side)
    uint16_t readLine;      // slot of the raw line handed out last
    bool firstLine;         // no raw line handed out yet
    uint8_t planeIndex;     // colour plane fetched last (2 at scan start)
    uint8_t *linePtr;       // next byte of the current line to hand out
    uint8_t *syncCursor;    // synchronous source: next raw line in the ring
};
ConsumerState &consumer();

// The ring side. Each returns 0 or an error code.
//
// The next raw line from the ring: waits (100 ms steps, 25000 ms limit, 173)
// for the reader, wakes a reader that sleeps on a full ring, and returns the
// reader's code once it has failed. The line stays valid until the next call.
int fetchRawLine(uint8_t **line, uint32_t *length);
// Stops the chip, lamps off, carriage home (not waited for); nothing when
// scanDone is already set. Does not set scanDone itself.
int endOfScanStop();
// True while this process has a reader thread for its scan.
bool readerRunning();
// Releases every scan buffer that is held and sets its pointer to null.
void freeScanBuffers();

// Fills table[0..n-1] with how many of m outputs each of n sources yields.
void buildScaleTable(uint8_t *table, uint16_t n, uint16_t m);

// Ends a scan of this process as StopScan would (reader stopped and joined,
// buffers released, session closed); nothing when the process has no session.
// Used where the library must not leave a scan behind: unload, and an
// InitializeScanner called from inside a running scan.
void abandonScan();
