// The elapsed-time clock's arithmetic, apart from the wall clock so that tests can drive it.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "Qen_utils.h"

namespace qen {

// Elapsed seconds in the clock's range: d at or past 1,924,992,000 is moved into
// 1,924,905,600 .. 1,924,991,999, keeping its second of the day; smaller d is returned as is.
uint32_t ClampElapsed(uint32_t d);

// The process-wide base for a reading whose seconds are `now_sec`: when the base is not set yet
// (0) it becomes `now_sec`, by one compare-and-swap, so racing first readings agree on one base.
int64_t SettleClockBase(int64_t now_sec);

// Fill *out as Qen_UtilsGetMilliseconds / Qen_UtilsGetMicroSeconds do for the wall-clock reading
// `now`; a null `now` stands for a failed read: 0 is returned, *out and the base stay as they are.
int MillisecondsAt(const struct timeval* now, Qen_UtilsTimeVal* out);
int MicrosecondsAt(const struct timeval* now, uint64_t* out);

// For tests: the base (0 while not set), and a way back to the state of a freshly loaded library.
int64_t ClockBaseForTesting();
void ResetClockBaseForTesting();

}  // namespace qen
