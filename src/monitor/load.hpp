// The load record of the telemetry: 1-, 5- and 15-minute load averages.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

struct LoadRecord {
  double load1 = 0, load5 = 0, load15 = 0;
};

// The first three figures of a loadavg text; fails when they are not numbers.
Result<LoadRecord> ParseLoadAvg(std::string_view loadavg);

// From loadavg, else from the kernel's system information call; fails only when both fail.
Result<LoadRecord> QueryLoad();

Value ToValue(const LoadRecord& load);

}  // namespace velto
