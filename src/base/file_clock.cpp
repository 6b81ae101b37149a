#include "base/file_clock.hpp"

#include <time.h>

#include <thread>

namespace velto {

namespace {

using namespace std::chrono_literals;

// Far beyond the longest tick (10 ms at 100 Hz): only a clock set back during the wait would reach it.
constexpr auto kLongestWait = 50ms;

std::chrono::system_clock::time_point TimePoint(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// The time between two readings of the file clock that differ.
std::chrono::nanoseconds Tick() {
  timespec resolution{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return 1ms;
  return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
}

}  // namespace

std::chrono::system_clock::time_point FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return TimePoint(now);
}

void WaitForFileClockPast(std::chrono::system_clock::time_point moment) {
  static const std::chrono::nanoseconds tick = Tick();
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (;;) {
    const auto fileClock = FileClockNow();
    if (fileClock > moment || std::chrono::steady_clock::now() >= deadline) return;
    // The clock moves a tick at a time, at a moment that no reading tells: it is looked at 16 times a tick.
    std::this_thread::sleep_for(tick / 16);
  }
}

}  // namespace velto
