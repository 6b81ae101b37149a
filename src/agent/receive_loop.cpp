#include "agent/receive_loop.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/test_setting.hpp"
#include "config/command_line.hpp"
#include "runner/job.hpp"

namespace velto {

namespace {

constexpr std::int64_t kHundredYearsInMinutes = 100LL * 366 * 24 * 60;

// Replaces the connection so that the backend sees the new value; ends the process when that fails.
void UpdateConnection(BackendLink& link, const Map& initialSysInfo, std::string_view fatalText,
                      std::string_view doneText, const std::string& value) {
  if (auto replaced = link.Replace(initialSysInfo); !replaced) VELTO_FATAL("{}{}", fatalText, replaced.error().text);
  // Deliberate: the message text already ends with a blank, and one more stands before the value.
  VELTO_LOG("{} {}", doneText, value);
}

}  // namespace

bool ParseBoolWord(const std::string& text) { return ParseBoolValue(text).value_or(false); }

std::chrono::seconds JobTimeout(std::int64_t minutes) {
  // VELTO_TEST_TIMEOUT_MINUTE_S, a setting for tests alone, makes a minute of the time-out that many seconds,
  // so that a test of a time-out need not wait for one.
  static const std::int64_t minute = TestSetting("VELTO_TEST_TIMEOUT_MINUTE_S").value_or(60);
  return std::chrono::seconds(std::clamp(minutes, -kHundredYearsInMinutes, kHundredYearsInMinutes) * minute);
}

std::shared_ptr<Run> HandleJob(const IncomingMessage& message, ReceiveLoopContext& context) {
  VELTO_LOG("{}\n", DescribeIncomingMessage(message));
  auto job = ExtractJob(message.Payload);
  if (!job) {
    VELTO_LOG("extract job: {}", job.error().text);
    return nullptr;
  }
  const Config config = context.config.Snapshot();
  RunOrder order{context.uploadResultsURL, config.AgentID, std::move(*job), JobTimeout(config.DefaultTimeout),
                 context.configPath, context.journal, context.killGrace};
  const RunPlace place{context.link, *context.relay, context.timing};
  if (!context.runs.TakeJob()) {
    const Error stopping{kStoppingError};
    context.runs.Add(ReportFailedStart(order, place, RunStarted::Now(), stopping));
    VELTO_LOG("start run: {}", stopping.text);
    return nullptr;
  }
  auto [run, end, started] = Run::Start(std::move(order), place);
  context.runs.Started(end);
  if (!started) {
    VELTO_LOG("start run: {}", started.error().text);
    return nullptr;
  }
  return run;
}

void HandleMessage(SharedConfig& config, Map& initialSysInfo, BackendLink& link, Run* latestRun,
                   Action action, const std::string& value) {
  if (action == Action::kKill) {
    const Status killed = latestRun != nullptr ? latestRun->Kill() : Status(Fail("no job process to kill"));
    if (!killed) {
      VELTO_LOG("Failed to kill the run: {}", killed.error().text);
    } else {
      VELTO_LOG("killed the run: {} {}", ActionText(action), value);
    }
    return;
  }
  if (action == Action::kEnabled) {
    const bool enabled = ParseBoolWord(value);
    config.SetEnabled(enabled);
    initialSysInfo["enabled"] = enabled;
    UpdateConnection(link, initialSysInfo, "Failed to UpdateConnection to toggle enabled-disabled: ",
                     "UpdateConnection successfully, enabled is ", value);
    return;
  }
  config.SetClientID(value);
  initialSysInfo["client-id"] = value;
  UpdateConnection(link, initialSysInfo, "Failed to UpdateConnection with new client-type: ",
                   "UpdateConnection successfully, client-type is ", value);
}

void RunReceiveLoop(ReceiveLoopContext& context) {
  // Only the latest run can be killed; a run that is dropped here goes on to its end by itself.
  std::shared_ptr<Run> latestRun = std::move(context.latestRun);
  for (;;) {
    auto bytes = context.link.Read();
    if (!bytes) {
      // The connection is broken; the next read waits for the link to replace it.
      VELTO_LOG("read: {}", bytes.error().text);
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
    if (action->action == Action::kJob) {
      latestRun = HandleJob(*message, context);
      continue;
    }
    HandleMessage(context.config, context.initialSysInfo, context.link, latestRun.get(), action->action,
                  action->value);
  }
}

}  // namespace velto
