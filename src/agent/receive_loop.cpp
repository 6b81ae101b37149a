#include "agent/receive_loop.hpp"

#include <algorithm>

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

std::shared_ptr<Run> HandleJob(const Config& config, const IncomingMessage& message, const Connection& conn,
                               const std::string& uploadResultsURL) {
  VELTO_LOG("{}\n", DescribeIncomingMessage(message));
  auto job = ExtractJob(message.Payload);
  if (!job) {
    VELTO_LOG("extract job: {}", job.error().text);
    return nullptr;
  }
  auto run = Run::Start({uploadResultsURL, config.AgentID, std::move(*job), JobTimeout(config.DefaultTimeout)}, conn);
  if (!run) {
    VELTO_LOG("start run: {}", run.error().text);
    return nullptr;
  }
  return *run;
}

Connection HandleMessage(SharedConfig& config, Map& initialSysInfo, const Connection& conn, Run* latestRun,
                         const std::string& action, const std::string& value) {
  if (action == kActionKill) {
    const Status killed = latestRun != nullptr ? latestRun->Kill() : Status(Fail("no job process to kill"));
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
  // Only the latest run can be killed; a run that is dropped here goes on to its end by itself.
  std::shared_ptr<Run> latestRun;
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
      latestRun = HandleJob(context.config.Snapshot(), *message, context.conn.Get(), context.uploadResultsURL);
      continue;
    }
    // A kill reconnects nothing, so it need not wait for a reconnection of the main loop to end.
    std::unique_lock reconnecting(context.conn.ReconnectMutex(), std::defer_lock);
    if (action->action != kActionKill) reconnecting.lock();
    context.conn.Set(
        HandleMessage(context.config, context.initialSysInfo, context.conn.Get(), latestRun.get(), action->action,
                      action->value));
  }
}

}  // namespace velto
