// What the health and metrics listener answers, from the counters that the link, the runs and the uploads
// export (backend/link_metrics.hpp, runner/run_metrics.hpp, upload/upload_metrics.hpp): the health check,
// which tells whether the agent is in contact with its backend, and the metrics in Prometheus's text format.
#pragma once

#include <chrono>
#include <string>

namespace velto {

// The agent counts as in contact while it has written to the backend within this bound: three telemetry ticks.
inline constexpr std::chrono::seconds kHealthyWithin{6};

struct HealthReport {
  bool healthy = false;  // 200 when healthy, else 503
  std::string body;      // JSON: state, reconnecting-since, runs-going, last-write
};

HealthReport Health(std::chrono::system_clock::time_point now);

// Every counter in the Prometheus text format (version 0.0.4).
std::string MetricsText();

}  // namespace velto
