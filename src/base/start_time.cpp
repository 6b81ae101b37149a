/*
 * Keeps one process-wide start time, set by whichever call comes first.
 */
#include "base/start_time.hpp"

#include <mutex>

namespace velto {

namespace {
std::once_flag startOnce;
std::chrono::steady_clock::time_point startTime;  // written once, under startOnce
}  // namespace

void MarkStartTime() {
  std::call_once(startOnce, [] { startTime = std::chrono::steady_clock::now(); });
}

std::chrono::steady_clock::time_point StartTime() {
  // Makes sure that the time is set before it is read.
  MarkStartTime();
  return startTime;
}

}  // namespace velto
