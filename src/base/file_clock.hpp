// The clock that the kernel stamps files' times with: the wall clock moved on a scheduler tick at a time (4 ms
// at 250 Hz), behind the fine wall clock that a program reads by up to a tick or two. A file written just
// after a reading of the fine clock can so carry an earlier time than that reading.
#pragma once

#include <chrono>

namespace velto {

// The kernel's file clock now.
std::chrono::system_clock::time_point FileClockNow();

// Returns once the file clock is past moment, so that whatever is written from then on is stamped later than
// moment: within a tick for a moment read from the file clock itself (up to 10 ms, at 100 Hz), at once for
// an older one. Gives up after 50 ms, should the clock be set back meanwhile.
void WaitForFileClockPast(std::chrono::system_clock::time_point moment);

}  // namespace velto
