// The process's start time on the monotonic clock, from which the agent's uptime is measured.
#pragma once

#include <chrono>

namespace velto {

// Records the start time; main calls it before anything else. Later calls change nothing.
void MarkStartTime();

std::chrono::steady_clock::time_point StartTime();

}  // namespace velto
