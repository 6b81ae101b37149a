#include "monitor/telemetry.hpp"

#include "base/start_time.hpp"
#include "base/time_text.hpp"

namespace velto {

void StampTelemetry(Map& info, const TelemetryStamp& stamp) {
  info["type"] = "telemetry";
  info["now"] = TimeStamp(stamp.now);
  const auto start = StartTime();
  info["uptime"] = SecondsBetween(start, std::chrono::steady_clock::now());
  info["agent-id"] = stamp.agentId;
  info["client-id"] = stamp.clientId;
  info["enabled"] = stamp.enabled;
}

}  // namespace velto
