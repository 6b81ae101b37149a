#include "runner/run_events.hpp"

#include <chrono>

#include "base/time_text.hpp"

namespace velto {

const std::string& EventTimeStamp() {
  thread_local std::chrono::sys_seconds second{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != second || text.empty()) {
    second = now;
    text = TimeStamp(now);
  }
  return text;
}

Map RunEvent(std::string_view type, const std::string& agentID, const QVJob& job) {
  return Map{{"type", std::string(type)},
             {"agent-id", agentID},
             {"run-id", job.RunID},
             {"project-id", job.ProjectID},
             {"timestamp", EventTimeStamp()}};
}

Map FailureEvent(const std::string& agentID, const QVJob& job, const std::string& error) {
  Map event = RunEvent("process:failure", agentID, job);
  event.emplace("error", error);
  return event;
}

Map OutputEvent(std::string_view stream, const std::string& agentID, std::string_view line,
                const std::string& timeStamp) {
  return Map{{"type", "process:" + std::string(stream)},
             {"agent-id", agentID},
             {"timestamp", timeStamp},
             {"text", std::string(line)}};
}

Map SuccessEvent(const std::string& agentID, const QVJob& job) {
  Map event = RunEvent("process:success", agentID, job);
  event.emplace("exit-code", 0);
  return event;
}

Map ErrorEvent(const std::string& agentID, const QVJob& job, std::int64_t exitCode, const std::string& exitErr) {
  Map event = RunEvent("process:error", agentID, job);
  event.emplace("exit-code", exitCode);
  event.emplace("exit-err", exitErr);
  return event;
}

}  // namespace velto
