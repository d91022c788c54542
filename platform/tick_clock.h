// The millisecond tick counter every delay and timeout of the library reads.
// It is 32 bits wide and wraps; callers compare with unsigned differences.
// Tests replace the source with a virtual clock so that long limits run
// without waiting.
#pragma once
#include <cstdint>

// Milliseconds from the monotonic clock (or the installed source), mod 2^32.
uint32_t tickCount();

// A replacement source; it is called once per tickCount().
typedef uint32_t (*TickSource)(void *context);

// Installs a source for this process; a null source restores the monotonic
// clock. Not to be changed while another thread reads the clock.
void setTickSource(TickSource source, void *context);

// True while a replacement source is installed.
bool tickSourceReplaced();

// The system's own clock, which tickCount reads without a replacement
// (platform/<system>/tick_clock.cpp).
uint32_t systemTickCount();
// Sleeps the calling thread (the data path's polling steps). With a
// replaced source it advances nothing by itself: the source decides.
void sleepMs(uint32_t milliseconds);
