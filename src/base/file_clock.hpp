// The clock that the kernel stamps files' times with: the wall clock moved on a scheduler tick at a time (4 ms
// at 250 Hz), behind the fine wall clock that a program reads by up to a tick or two. A file written just
// after a reading of the fine clock can so carry an earlier time than that reading.
#pragma once

#include <chrono>

namespace velto {

// The kernel's file clock now: whatever is written from here on is stamped at this time or later.
std::chrono::system_clock::time_point FileClockNow();

}  // namespace velto
