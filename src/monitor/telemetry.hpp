// The telemetry message: a system info map stamped with "type", "now", "uptime", "agent-id", "client-id"
// and "enabled". Called by the main loop only.
#pragma once

#include <chrono>
#include <string>

#include "base/json_value.hpp"

namespace velto {

struct TelemetryStamp {
  std::chrono::system_clock::time_point now;  // the current time, or the tick's time for periodic messages
  std::string agentId;
  std::string clientId;
  bool enabled = true;
};

// Adds the six keys to info, in place; "uptime" is measured from the process's start time.
void StampTelemetry(Map& info, const TelemetryStamp& stamp);

}  // namespace velto
