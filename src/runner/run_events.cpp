#include "runner/run_events.hpp"

#include <chrono>

#include "base/json_encoder.hpp"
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

std::string OutputEventText(std::string_view stream, const std::string& agentID, std::string_view line,
                            const std::string& timeStamp) {
  // The keys in byte order, as the encoder writes a map's; built in a buffer kept by the thread, then copied
  // into a text of its exact size, which the link holds until the backend acknowledged it.
  thread_local std::string text;
  text.assign(R"({"agent-id":)");
  AppendJsonString(text, agentID);
  text += R"(,"text":)";
  AppendJsonString(text, line);
  text += R"(,"timestamp":)";
  AppendJsonString(text, timeStamp);
  text += R"(,"type":"process:)";
  text += stream;
  text += R"("})";
  return text;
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
