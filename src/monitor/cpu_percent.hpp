// The processors' busy share between two readings of the kernel's cumulative time counters. One process-wide
// sample, under its own lock, holds the previous reading: taken when the process starts and replaced by every
// snapshot.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velto {

// The all-processor counters, in clock ticks.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

// The first ("cpu ") line of a kernel statistics text; nullopt when it has none or it is malformed.
std::optional<CpuTimes> ParseCpuTimes(std::string_view stat);

// Busy percentage from t1 to t2; time waiting for I/O counts as busy.
double BusyPercent(const CpuTimes& t1, const CpuTimes& t2);

// Takes the first sample; main calls it before start-up. Later calls replace it.
void TakeCpuSample();

// The busy share since the stored sample, which the new reading replaces: one value, an empty list when the
// counters can't be read at all, an error when only one of the two readings exists.
Result<std::vector<double>> CpuPercentSinceLastSample();

}  // namespace velto
