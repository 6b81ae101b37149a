#include "agent/receive_loop.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/test_setting.hpp"
#include "config/command_line.hpp"
#include "job/job.hpp"
#include "runner/run_metrics.hpp"

namespace velto {

namespace {

constexpr std::int64_t kHundredYearsInMinutes = 100LL * 366 * 24 * 60;
// What the job's log line shows of its envelope: below the log's bound on an entry, which would cut it anyway.
constexpr std::size_t kJobLineBytes = 8000;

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

std::shared_ptr<Run> HandleJob(IncomingMessage message, ReceiveLoopContext& context) {
  VELTO_LOG("{}\n", DescribeIncomingMessage(message, kJobLineBytes));
  auto job = ExtractJob(message.Payload);
  // The job holds what it needs; the payload's copy of it goes before the run starts.
  message.Payload.clear();
  if (!job) {
    VELTO_LOG("extract job: {}", job.error().text);
    return nullptr;
  }
  const std::string runID = job->RunID;
  const log::RunScope aboutTheRun(runID);
  const Config config = context.config.Snapshot();
  RunOrder order{context.uploadResultsURL, config.AgentID, std::move(*job), JobTimeout(config.DefaultTimeout),
                 context.configPath, context.journal, context.killGrace};
  const RunPlace place{context.link, *context.relay, *context.uploads, context.settings};
  if (!context.runs.TakeJob()) {
    const Error stopping{kStoppingError};
    RunCounters().Count(RunRefusal::kStopping);
    context.runs.Add(ReportFailedStart(order, place, RunStarted::Now(), stopping));
    return nullptr;
  }
  auto [run, end, started] = Run::Start(std::move(order), place);
  context.runs.Started(end);
  // A start that failed was logged with its report; a script path that can't be split gives no report.
  if (!started && !end) VELTO_LOG("start run: {}", started.error().text);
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
  // Deliberate: the fatal entry's literal ends with a blank and is followed at once by the error.
  constexpr std::string_view kClientIDFailed = "Failed to UpdateConnection with new client-type: ";
  const std::string stored = config.Snapshot().ClientID;
  if (value.size() > kClientIDMax) {
    VELTO_LOG("{}it is {} bytes, more than the {} that the agent sends; the client-type stays [{}]",
              kClientIDFailed, value.size(), kClientIDMax, stored);
    return;
  }
  config.SetClientID(value);
  initialSysInfo["client-id"] = value;
  auto replaced = link.Replace(initialSysInfo);
  if (!replaced && replaced.error().IsRefused()) {
    // The backend answered the new value with a refusal: the agent goes on as it was rather than end.
    VELTO_LOG("{}{}; the backend refused it, so the client-type stays [{}]", kClientIDFailed,
              replaced.error().text, stored);
    config.SetClientID(stored);
    initialSysInfo["client-id"] = stored;
    if (auto restored = link.Replace(initialSysInfo); !restored) VELTO_FATAL("{}{}", kClientIDFailed, restored.error().text);
    return;
  }
  if (!replaced) VELTO_FATAL("{}{}", kClientIDFailed, replaced.error().text);
  // Deliberate: the message text already ends with a blank, and one more stands before the value.
  VELTO_LOG("UpdateConnection successfully, client-type is  {}", value);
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
    // The message's bytes go before it is handled: it may be large, and its decoded form is what is used.
    // (Assigning an empty string would keep the block.)
    std::string().swap(*bytes);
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
      latestRun = HandleJob(std::move(*message), context);
      continue;
    }
    HandleMessage(context.config, context.initialSysInfo, context.link, latestRun.get(), action->action,
                  action->value);
  }
}

}  // namespace velto
