// QVJob is one job as the backend sent it: made once per job command by ExtractJob and then only read, by
// every task of its run. RunStarted is the run's start time, the base of its duration and of the choice of
// result files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

struct QVJob {
  std::string RunID;
  std::int64_t ProjectID = 0;
  std::string ScriptPath;   // exactly as received
  std::string ResultsPath;  // exactly as received
  std::int64_t NumOfResults = 0;
};

// Checks a job command's payload and builds the record. Fails with the first problem met, in this order: the
// automation object, its "type", the entity object, then each value in turn (a missing or mistyped value,
// or a number that does not fit in 64 bits).
Result<QVJob> ExtractJob(const Map& payload);

// The wall clock decides which result files are new; the monotonic reading only shows in the log.
struct RunStarted {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
  // The clocks now, the wall clock read as the kernel stamps files with it, a nanosecond back: a file
  // written after the return, however soon, is stamped later than the start.
  static RunStarted Now();
};

}  // namespace velto
