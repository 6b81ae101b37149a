/*
 * Reads the kernel's coarse wall clock and converts its seconds and nanoseconds to a system_clock
 * time, cut to that clock's precision.
 */
#include "base/file_clock.hpp"

#include <time.h>

namespace velto {

std::chrono::system_clock::time_point FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace velto
