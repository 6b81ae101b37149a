/*
 * Turns the process-wide counters into two texts: a JSON health answer with a healthy flag, and a
 * Prometheus page. Both functions load the atomics afresh at each call and take no lock, so values
 * in one answer may come from slightly different moments. Add and AddLabelled append to one
 * string, which MetricsText builds from top to bottom.
 */
#include "health/health_report.hpp"

#include <fmt/format.h>

#include "backend/link_metrics.hpp"
#include "base/json_encoder.hpp"
#include "base/time_text.hpp"
#include "runner/run_metrics.hpp"
#include "upload/upload_metrics.hpp"

namespace velto {

namespace {

// Indexed by the number in linkHealth, so the order here must follow LinkHealth's values.
constexpr const char* kHealthNames[] = {"connected", "reconnecting", "stopping"};

// The counters hold milliseconds since the Unix epoch, so 0 becomes the start of 1970.
std::chrono::system_clock::time_point FromMilliseconds(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// One metric's help, type and value lines.
template <typename Number>
void Add(std::string& out, std::string_view name, std::string_view type, std::string_view help, Number value) {
  // The numbered fields let the name stand in all three lines; for velto_agent_up the last one is
  // "velto_agent_up 1".
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
}

// Writes one help and type header, then a sample for each label value. values[i] names counts[i]:
// the shared N makes the compiler check that the lengths agree, but not the order.
template <std::size_t N>
void AddLabelled(std::string& out, std::string_view name, std::string_view help, std::string_view label,
                 const std::array<const char*, N>& values,
                 const std::array<std::atomic<std::uint64_t>, N>& counts) {
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} counter\n", name, help);
  for (std::size_t i = 0; i < N; ++i) {
    // Doubled braces print as single ones, giving name{label="value"} 5. The label value goes in
    // unescaped, so it must hold no quote, backslash or line break.
    fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i],
                   counts[i].load(std::memory_order_relaxed));
  }
}

}  // namespace

HealthReport Health(std::chrono::system_clock::time_point now) {
  const LinkMetrics& link = LinkCounters();
  // Loaded once, so that the state's name and the choice to fill in reconnecting-since agree.
  const int state = link.linkHealth.load();
  const auto lastWrite = FromMilliseconds(link.lastWriteMs.load());
  const bool reconnecting = state == static_cast<int>(LinkHealth::kReconnecting);
  // A time that doesn't apply stays in the map as null, so the body has the same keys in each
  // state.
  const Map body{
      {"state", kHealthNames[state]},
      {"reconnecting-since",
       reconnecting ? Value(TimeStamp(FromMilliseconds(link.reconnectingSinceMs.load()))) : Value(nullptr)},
      {"runs-going", RunCounters().runsGoing.load()},
      {"last-write", link.lastWriteMs.load() > 0 ? Value(TimeStamp(lastWrite)) : Value(nullptr)},
  };
  // Only the age of the last write decides, not the state: a reconnecting link that wrote 4 s ago
  // is still healthy, and so is one at exactly 6 s. A lastWriteMs of 0 lies decades back and is
  // unhealthy. If encoding fails, the body falls back to {} and the flag stands.
  return {now - lastWrite <= kHealthyWithin, EncodeJson(body).value_or("{}") + "\n"};
}

std::string MetricsText() {
  const LinkMetrics& link = LinkCounters();
  const RunMetrics& runs = RunCounters();
  const UploadMetrics& uploads = UploadCounters();
  // One load serves both gauges below, so they describe the same state.
  const int state = link.linkHealth.load();
  std::string out;
  // A constant, since an agent that doesn't run answers no scrape.
  Add(out, "velto_agent_up", "gauge", "Whether the agent runs.", 1);
  Add(out, "velto_agent_connected", "gauge", "Whether the link to the backend is connected.",
      state == static_cast<int>(LinkHealth::kReconnecting) ? 0 : 1);
  Add(out, "velto_agent_stopping", "gauge", "Whether the agent is stopping (SIGQUIT) and takes no new job.",
      state == static_cast<int>(LinkHealth::kStopping) ? 1 : 0);
  Add(out, "velto_agent_reconnections_total", "counter", "Connections restored after a failure.",
      link.reconnections.load());
  Add(out, "velto_agent_messages_sent_total", "counter", "Messages written to the backend.",
      link.messagesSent.load());
  Add(out, "velto_agent_sent_bytes_total", "counter", "Bytes of messages written to the backend.",
      link.bytesSent.load());
  // Dividing as a double keeps the milliseconds: 1700000000123 becomes 1700000000.123.
  Add(out, "velto_agent_last_write_timestamp_seconds", "gauge", "When a message was last written to the backend.",
      static_cast<double>(link.lastWriteMs.load()) / 1000);
  Add(out, "velto_agent_link_held_bytes", "gauge",
      "Run output that the link holds: waiting to be written, or for the backend's acknowledgement.",
      link.heldBytes.load());
  Add(out, "velto_agent_run_log_bytes", "gauge",
      "Run output kept in the runs' logs that the backend's TCP has not acknowledged.", runs.runLogBytes.load());
  AddLabelled(out, "velto_agent_run_events_total", "Run events handed to the link, by type.", "type",
              kRunEventNames, runs.runEvents);
  Add(out, "velto_agent_output_lines_total", "counter", "Lines of the jobs' output handed to the link.",
      runs.outputLines.load());
  Add(out, "velto_agent_runs_going", "gauge", "Runs from their start until their upload has returned.",
      runs.runsGoing.load());
  AddLabelled(out, "velto_agent_runs_ended_total", "Runs ended, by outcome.", "outcome", kRunOutcomeNames,
              runs.runsEnded);
  AddLabelled(out, "velto_agent_runs_refused_total", "Jobs refused before their program ran, by cause.", "cause",
              kRunRefusalNames, runs.runsRefused);
  Add(out, "velto_agent_upload_attempts_total", "counter", "Attempts to upload a run's results.",
      uploads.attempts.load());
  Add(out, "velto_agent_upload_failures_total", "counter", "Upload attempts that got no answer.",
      uploads.failures.load());
  Add(out, "velto_agent_run_oom_kills_total", "counter",
      "Processes of runs that the kernel's out-of-memory killer ended, in the runs' cgroups.", runs.oomKills.load());
  // Nanoseconds to seconds, fraction kept: 1500000000 becomes 1.5.
  Add(out, "velto_agent_run_cpu_seconds_total", "counter", "CPU time of the runs, as their cgroups counted it.",
      static_cast<double>(runs.cpuTimeNs.load()) / 1e9);
  // A summary without quantiles: the sum over the count gives the mean. Peaks of 100 and 300 bytes
  // show as 400 and 2, a mean of 200.
  fmt::format_to(std::back_inserter(out),
                 "# HELP velto_agent_run_peak_memory_bytes Each run's peak memory, as its cgroup counted it.\n"
                 "# TYPE velto_agent_run_peak_memory_bytes summary\n"
                 "velto_agent_run_peak_memory_bytes_sum {}\nvelto_agent_run_peak_memory_bytes_count {}\n",
                 runs.peakMemoryBytes.load(), runs.peakMemoryRuns.load());
  // The value stays 1; the information is in the version label, which is fixed when the agent is
  // built.
  fmt::format_to(std::back_inserter(out),
                 "# HELP velto_agent_build_info The agent's version.\n# TYPE velto_agent_build_info gauge\n"
                 "velto_agent_build_info{{version=\"{}\"}} 1\n",
                 VELTO_AGENT_VERSION);
  return out;
}

}  // namespace velto
