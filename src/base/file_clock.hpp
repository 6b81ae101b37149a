// The clock that the kernel stamps files' times with: the wall clock as it stood at the last scheduler tick,
// up to a tick behind the wall clock that a program reads. A file written just after a reading of the fine
// clock can so carry an earlier time than that reading.
#pragma once

#include <chrono>

namespace velto {

// The kernel's file clock now.
std::chrono::system_clock::time_point FileClockNow();

// Returns once the file clock is past moment, so that whatever is written from then on is stamped later than
// moment: within a tick of moment (up to 10 ms), sooner when moment is older. Gives up after a bounded wait,
// should the clock be set back meanwhile.
void WaitForFileClockPast(std::chrono::system_clock::time_point moment);

}  // namespace velto
