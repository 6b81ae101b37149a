// The run events that a run sends to the backend, one JSON object each: the start, a failed start, each
// line of output, and the three final events. Every event carries the agent id and the time it was built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "job/job.hpp"

namespace velto {

// "process:started", "process:timeout": the agent id, the run, the project and the time.
Map RunEvent(std::string_view type, const std::string& agentID, const QVJob& job);
// "process:failure" with "error".
Map FailureEvent(const std::string& agentID, const QVJob& job, const std::string& error);
// "process:stdout" or "process:stderr" with the line in "text" and the time it was read; no run or project.
Map OutputEvent(std::string_view stream, const std::string& agentID, std::string_view line,
                const std::string& timeStamp);
// The JSON text of that event, the bytes that EncodeJson(OutputEvent(...)) gives, written straight: for every
// line of output, which would otherwise build a map to encode it.
std::string OutputEventText(std::string_view stream, const std::string& agentID, std::string_view line,
                            const std::string& timeStamp);
// "process:success" with "exit-code" 0.
Map SuccessEvent(const std::string& agentID, const QVJob& job);
// "process:error" with "exit-code" and "exit-err".
Map ErrorEvent(const std::string& agentID, const QVJob& job, std::int64_t exitCode, const std::string& exitErr);

// The local time now as an event's "timestamp". The text changes once a second, so each thread keeps the
// last one and makes a new one only when the second changed.
const std::string& EventTimeStamp();

}  // namespace velto
