#include "runner/run.hpp"

#include <malloc.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/path.hpp"
#include "base/time_text.hpp"
#include "base/utf8.hpp"
#include "runner/run_events.hpp"
#include "runner/script_path.hpp"

namespace velto {

namespace {

constexpr std::int64_t kStartFailedExitCode = 126;
constexpr std::int64_t kTimedOutExitCode = 127;
// A run whose agent ended while it was going on is reported as a child that a signal ended.
constexpr std::int64_t kLeftRunExitCode = -1;
constexpr char kLeftRunError[] = "the agent ended while the run was going on";

// A run's start and end events: few, so they never wait for room in the link's queue.
Status Send(BackendLink& link, const Map& event, RunEventKind kind) {
  auto sent = link.Send(event, BackendLink::WhenFull::kQueue);
  if (!sent) {
    VELTO_LOG("write {}", sent.error().text);
  } else {
    Metrics().Count(kind);
  }
  return sent;
}

// Whatever the run left going besides its program was ended with it: the log says how much.
void LogOthersEnded(const std::optional<Result<ExitStatus>>& waited) {
  if (waited && waited->has_value() && (*waited)->othersEnded > 0) {
    const int others = (*waited)->othersEnded;
    VELTO_LOG("Ended {} other process{} of the run", others, others == 1 ? "" : "es");
  }
}

std::int64_t WholeSecondsSince(const RunStarted& started) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started.monotonic)
      .count();
}

void Upload(const RunOrder& order, const RunStarted& started, std::int64_t exitCode, std::string exitErr,
            std::int64_t duration, const std::map<std::string, std::string>& additional, const RunTiming& timing) {
  UploadOptions options = timing.upload;
  options.withheldPath = order.configPath;
  if (auto uploaded = UploadResults(order.uploadResultsURL, started, order.agentID, order.job, exitCode,
                                    std::move(exitErr), duration, additional, options);
      !uploaded) {
    VELTO_LOG("Failed to upload results {}", uploaded.error().text);
  }
}

// The child and its streams, or the reason they could not both be started.
struct Started {
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<OutputStreams> output;
};

Result<Started> StartChild(const ScriptCommand& split, BackendLink& link, const std::string& agentID) {
  std::vector<std::string> argv{split.command};
  argv.insert(argv.end(), split.args.begin(), split.args.end());
  VELTO_TRY_ASSIGN(SpawnedChild child, SpawnChild(split.command, argv, CommandDirectory(split.command)));
  // Should the streams not start, dropping the child kills and collects it.
  VELTO_TRY_ASSIGN(auto output, OutputStreams::Start(link, agentID, std::move(child.stdoutPipe),
                                                     std::move(child.stderrPipe)));
  return Started{std::move(child.process), std::move(output)};
}

}  // namespace

std::string CommandDirectory(const std::string& commandPath) {
  const std::size_t slash = commandPath.rfind('/');
  return slash == std::string::npos ? "." : CleanPath(std::string_view(commandPath).substr(0, slash + 1));
}

Run::Run(RunOrder order, BackendLink& link, const RunTiming& timing, RunStarted started,
         std::unique_ptr<ChildProcess> child, std::unique_ptr<OutputStreams> output)
    : order_(std::move(order)),
      link_(link),
      timing_(timing),
      started_(started),
      debt_(link.Owe()),
      child_(std::move(child)),
      output_(std::move(output)) {
  Metrics().runsGoing.fetch_add(1, std::memory_order_relaxed);
}

RunStart Run::Start(RunOrder order, BackendLink& link, const RunTiming& timing) {
  const RunStarted started = RunStarted::Now();
  auto split = ParseScriptPath(TrimSpace(order.job.ScriptPath));
  if (!split) {
    VELTO_LOG("Error parsing ScriptPath [{}]: {}", order.job.ScriptPath, split.error().text);
    return {nullptr, std::unexpected(split.error())};
  }
  auto child = StartChild(*split, link, order.agentID);
  if (!child) {
    return {FailedStart(std::move(order), link, timing, started, child.error()), std::unexpected(child.error())};
  }
  std::shared_ptr<Run> run(
      new Run(std::move(order), link, timing, started, std::move(child->child), std::move(child->output)));
  run->Record();
  Send(link, RunEvent("process:started", run->order_.agentID, run->order_.job), RunEventKind::kStarted);
  run->StartCompletion();
  return {run, {}};
}

std::shared_ptr<Run> Run::Resume(RunOrder order, BackendLink& link, RunRecord record, std::string recordName,
                                 const RunTiming& timing) {
  // The monotonic clock of another process can't be read back: the start is placed on it by the wall clock.
  const auto now = RunStarted::Now();
  const RunStarted started{record.started, now.monotonic - (now.wall - record.started)};
  order.job = record.job;
  std::shared_ptr<Run> run(new Run(std::move(order), link, timing, started, nullptr, nullptr));
  run->left_ = std::move(record);
  run->recordName_ = std::move(recordName);
  run->StartCompletion();
  return run;
}

void Run::Record() {
  if (order_.journal == nullptr) return;
  // A program that has ended already is recorded with a start that no process has.
  const auto stamp = [](pid_t pid) { return StampOf(pid).value_or(ProcessStamp{pid, 0}); };
  auto added = order_.journal->Add({order_.job, started_.wall, BootID(), stamp(::getpid()),
                                    stamp(child_->KeeperPid()), stamp(child_->ProgramPid())});
  if (!added) {
    VELTO_LOG("Run journal: {}; run [{}] can't be finished by a later start should the agent end first",
              added.error().text, order_.job.RunID);
    return;
  }
  recordName_ = std::move(*added);
}

std::shared_ptr<Run> Run::Refuse(RunOrder order, BackendLink& link, const Error& error, const RunTiming& timing) {
  return FailedStart(std::move(order), link, timing, RunStarted::Now(), error);
}

std::shared_ptr<Run> Run::FailedStart(RunOrder order, BackendLink& link, const RunTiming& timing,
                                      RunStarted started, const Error& error) {
  VELTO_LOG("Error starting Cmd: {}\n", error.text);
  Send(link, FailureEvent(order.agentID, order.job, error.text), RunEventKind::kFailure);
  std::shared_ptr<Run> run(new Run(std::move(order), link, timing, started, nullptr, nullptr));
  run->startError_ = error.text;
  // The upload goes on in the run's own task, so that whoever started the run reads on meanwhile.
  run->StartCompletion();
  return run;
}

void Run::StartCompletion() {
  try {
    std::thread([run = shared_from_this()] { run->Complete(); }).detach();
  } catch (const std::system_error& error) {
    // The run ends here instead: its child, if it has one, killed at once, and reported as any run.
    VELTO_LOG("Failed to start the run's completion task: {}", error.what());
    static_cast<void>(Kill());
    Complete();
  }
}

Status Run::Kill() { return child_ ? child_->Kill() : Status(Fail("no job process to kill")); }

bool Run::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(endMutex_);
  return endChanged_.wait_for(lock, timeout, [this] { return ended_; });
}

void Run::FinishOutput() {
  // Lets the streams hand over what the collected child left in the pipes, so the final event comes after it.
  output_->ChildEnded();
  output_->WaitForEnd();
}

Run::Outcome Run::AwaitEnd() {
  const RunOrder& order = order_;
  VELTO_LOG("Current timeout [{}]", DurationText(order.timeout));
  const auto waited = child_->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(order.timeout));

  if (!waited) {
    if (auto killed = child_->Kill(); !killed) VELTO_LOG("Failed to kill Cmd {}", killed.error().text);
    VELTO_LOG("Command timed out");
    // SIGKILL is prompt; the child's last lines still go before the time-out is reported.
    LogOthersEnded(child_->WaitFor(timing_.killedChildEnd));
    FinishOutput();
    Outcome outcome{RunOutcome::kTimeout, kTimedOutExitCode, "", {{"error", "Timed out"}}};
    if (auto sent = Send(link_, RunEvent("process:timeout", order.agentID, order.job), RunEventKind::kTimeout);
        !sent) {
      outcome.exitErr = sent.error().text;
    }
    return outcome;
  }

  LogOthersEnded(waited);
  FinishOutput();
  // A wait that the system refuses yields no exit status; the run is reported as ended by an error.
  const ExitStatus status = waited->value_or(ExitStatus{.code = -1});
  const std::string exitErr = waited->has_value() ? status.Text() : waited->error().text;
  if (waited->has_value() && status.Success()) {
    Send(link_, SuccessEvent(order.agentID, order.job), RunEventKind::kSuccess);
    return {};
  }
  VELTO_LOG("Non-zero exit code: {}", exitErr);
  Send(link_, ErrorEvent(order.agentID, order.job, status.code, exitErr), RunEventKind::kError);
  return {RunOutcome::kError, status.code, exitErr, {}};
}

Run::Outcome Run::FinishLeft() {
  const RunRecord& record = *left_;
  const bool going = record.bootID == BootID() && EndRunLeftBehind(record.keeper, record.program);
  VELTO_LOG("Run [{}] was going on when the agent ended{}", record.job.RunID,
            going ? "; its processes have been ended" : "");
  Send(link_, ErrorEvent(order_.agentID, order_.job, kLeftRunExitCode, kLeftRunError), RunEventKind::kError);
  return {RunOutcome::kAgentEnded, kLeftRunExitCode, kLeftRunError, {}};
}

void Run::Complete() {
  if (!child_ && !left_) {
    Metrics().Count(RunOutcome::kStartFailed);
    Upload(order_, started_, kStartFailedExitCode, startError_, 0, {{"error", startError_}}, timing_);
  } else {
    Outcome outcome = left_ ? FinishLeft() : AwaitEnd();
    Metrics().Count(outcome.kind);
    Upload(order_, started_, outcome.exitCode, std::move(outcome.exitErr), WholeSecondsSince(started_),
           outcome.additional, timing_);
    if (child_) {
      // Ends the output tasks and closes their pipes; a child that outlived its kill is waited for here.
      output_.reset();
      child_->KillAndCollect();
    }
  }
  if (!recordName_.empty()) order_.journal->Remove(recordName_);
  MarkEnded();
}

void Run::MarkEnded() {
  debt_ = {};
  // The allocator keeps what a burst of runs freed (their output, their uploads' buffers): when the last run
  // ends it is given back to the system.
  if (Metrics().runsGoing.fetch_sub(1, std::memory_order_relaxed) == 1) ::malloc_trim(0);
  std::lock_guard lock(endMutex_);
  ended_ = true;
  endChanged_.notify_all();
}

}  // namespace velto
