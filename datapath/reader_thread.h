// The reader thread's life as the scan start and stop see it: creation,
// the wait for the first data, and the stop that joins it. Only the thread
// that holds the scan session calls these.
#pragma once
#include <cstdint>

// Resets the run state of the ring and starts the reader. False when the
// thread could not be created (nothing is left behind then).
bool startReader();
// Waits, in steps of at most 200 ms, until the reader has read its first
// data, has ended, or 25000 ms have passed on the tick clock since start.
void waitForFirstData(uint32_t start);
// Asks the reader to stop, wakes it wherever it waits, gives it 25000 ms on
// the tick clock, then joins it (see reader_thread.cpp for why a join and
// not an abandoned thread). Returns the code the reader failed with when no
// fetchRawLine has reported it yet, else 0. Nothing to do (0) when this
// process has no reader.
int stopReader();

// How often the reader has found the ring full and waited for the consumer
// since the scan started (tests watch the handshake with it).
uint32_t readerSuspensions();
