#include "agent/receive_loop.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "runner/job.hpp"

namespace velto {

namespace {

constexpr std::int64_t kHundredYearsInMinutes = 100LL * 366 * 24 * 60;

// Stores the new value and reconnects so that the backend sees it; ends the process when that fails.
Connection Reconnect(SharedConfig& config, Map& initialSysInfo, const Connection& conn, std::string_view fatalText,
                     std::string_view doneText, const std::string& value) {
  auto [fresh, status] = UpdateConnection(config.Snapshot(), initialSysInfo, conn);
  if (!status) VELTO_FATAL("{}{}", fatalText, status.error().text);
  // Deliberate: the message text already ends with a blank, and one more stands before the value.
  VELTO_LOG("{} {}", doneText, value);
  return fresh;
}

}  // namespace

bool ParseBoolWord(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

std::chrono::seconds JobTimeout(std::int64_t minutes) {
  return std::chrono::minutes(std::clamp(minutes, -kHundredYearsInMinutes, kHundredYearsInMinutes));
}

std::optional<RunProcess> HandleJob(const Config& config, const IncomingMessage& message, const Connection& conn,
                                    const std::string& uploadResultsURL) {
  VELTO_LOG("{}\n", DescribeIncomingMessage(message));
  auto job = ExtractJob(message);
  if (!job) {
    VELTO_LOG("extract job: {}", job.error().text);
    return std::nullopt;
  }
  RunStart start = StartRunTask(uploadResultsURL, config.AgentID, *job, conn);
  if (!start.process) {
    VELTO_LOG("start run: {}", start.error.error().text);
    return std::nullopt;
  }
  // The completion task is never joined: it ends when the run has been reported and uploaded.
  std::thread([uploadResultsURL, agentID = config.AgentID, job = *job, timeout = JobTimeout(config.DefaultTimeout),
               started = start.started, conn, process = *start.process] {
    WaitForFinishRunTask(uploadResultsURL, agentID, job, timeout, started, conn, process);
  }).detach();
  return start.process;
}

Connection HandleMessage(SharedConfig& config, Map& initialSysInfo, const Connection& conn,
                         const std::optional<RunProcess>& cmd, const std::string& action, const std::string& value) {
  if (action == kActionKill) {
    const Status killed = cmd ? cmd->child->Kill() : Status(Fail("no job process to kill"));
    if (!killed) {
      VELTO_LOG("Failed to kill the run: {}", killed.error().text);
    } else {
      VELTO_LOG("killed the run: {} {}", action, value);
    }
    return conn;
  }
  if (action == kActionEnabled) {
    const bool enabled = ParseBoolWord(value);
    config.SetEnabled(enabled);
    initialSysInfo["enabled"] = enabled;
    return Reconnect(config, initialSysInfo, conn, "Failed to UpdateConnection to toggle enabled-disabled: ",
                     "UpdateConnection successfully, enabled is ", value);
  }
  config.SetClientID(value);
  initialSysInfo["client-id"] = value;
  return Reconnect(config, initialSysInfo, conn, "Failed to UpdateConnection with new client-type: ",
                   "UpdateConnection successfully, client-type is ", value);
}

void RunReceiveLoop(ReceiveLoopContext& context) {
  std::optional<RunProcess> cmd;
  for (;;) {
    const Connection current = context.conn.Get();
    auto bytes = ReadMessageFromBackend(current);
    if (!bytes) {
      VELTO_LOG("read: {}", bytes.error().text);
      // A connection whose read failed fails every later read; the main loop's next send reconnects.
      context.conn.WaitUntilReplaced(current);
      continue;
    }
    auto message = ParseIncomingMessage(*bytes);
    if (!message) {
      VELTO_LOG("parse: {}", message.error().text);
      continue;
    }
    auto action = ExtractMessage(*message);
    if (!action) {
      VELTO_LOG("extract msg: {}", action.error().text);
      continue;
    }
    if (action->action == kActionJob) {
      cmd = HandleJob(context.config.Snapshot(), *message, context.conn.Get(), context.uploadResultsURL);
      continue;
    }
    // A kill reconnects nothing, so it need not wait for a reconnection of the main loop to end.
    std::unique_lock reconnecting(context.conn.ReconnectMutex(), std::defer_lock);
    if (action->action != kActionKill) reconnecting.lock();
    context.conn.Set(
        HandleMessage(context.config, context.initialSysInfo, context.conn.Get(), cmd, action->action, action->value));
  }
}

}  // namespace velto
