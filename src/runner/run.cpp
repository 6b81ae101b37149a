#include "runner/run.hpp"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "base/test_setting.hpp"
#include "base/text.hpp"
#include "base/time_text.hpp"
#include "monitor/boot_id.hpp"
#include "runner/disk_floor.hpp"
#include "runner/run_events.hpp"
#include "runner/run_metrics.hpp"
#include "runner/script_path.hpp"

namespace velto {

namespace {

constexpr std::int64_t kStartFailedExitCode = 126;
constexpr std::int64_t kTimedOutExitCode = 127;
// A run whose keeper is gone without recording the run's end is reported as a program that a signal ended.
constexpr std::int64_t kLeftRunExitCode = -1;
constexpr char kLeftRunError[] = "the agent ended while the run was going on";
constexpr char kKeeperLostError[] = "the run keeper ended without recording the run's end";
// How much of a script path that can't be split its log line shows: the text as the log shows it up to there,
// then "... [N bytes]", so that the line keeps the error after it and a path of megabytes is never copied whole.
constexpr std::size_t kShownScriptPathBytes = 4096;
// The longest of the backend's texts that a run's environment carries: far above any real path or id, far below
// the system's bound on one variable (128 KiB).
constexpr std::size_t kFactBytes = 16 << 10;

// A run's start and end events: few, so they never wait for room in the link's queue. What follows the event
// (an upload) is called once the link has written it; after a send that failed, that is the caller's to do.
Status Send(BackendLink& link, const Map& event, RunEventKind kind, BackendLink::WhenWritten then = {}) {
  auto sent = link.Send(event, BackendLink::WhenFull::kQueue, {}, std::move(then));
  if (!sent) {
    VELTO_LOG("write {}", sent.error().text);
  } else {
    RunCounters().Count(kind);
  }
  return sent;
}

std::int64_t WholeSecondsSince(const RunStarted& started) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started.monotonic)
      .count();
}

void UploadRun(const RunOrder& order, const RunStarted& started, std::int64_t exitCode, std::string exitErr,
               std::int64_t duration, const std::map<std::string, std::string>& additional, const RunSettings& settings) {
  UploadOptions options = settings.upload;
  options.withheldPath = order.configPath;
  options.jobUser = settings.jobUser ? &*settings.jobUser : nullptr;
  if (auto uploaded = UploadResults(order.uploadResultsURL, started, order.agentID, order.job, exitCode,
                                    std::move(exitErr), duration, additional, options);
      !uploaded) {
    VELTO_LOG("Failed to upload results {}", uploaded.error().text);
  }
}

// The run's keeper and program, as the keeper recorded them at the log's start.
std::optional<RunLogStarted> StartedRecord(const RunLogFile& log) {
  char data[sizeof(RunLogHeader) + sizeof(RunLogStarted)];
  auto got = log.ReadAt(0, data, sizeof data);
  if (!got) return std::nullopt;
  auto record = ParseRunLogRecord(std::string_view(data, *got));
  if (!record || !*record || (*record)->header.kind != RunLogKind::kStarted ||
      (*record)->payload.size() != sizeof(RunLogStarted)) {
    return std::nullopt;
  }
  RunLogStarted started;
  std::memcpy(&started, (*record)->payload.data(), sizeof started);
  return started;
}

// What a keeper may take before its program's start, and again past its run's end: a hook's time-out.
std::chrono::milliseconds HookAllowance(const RunSettings& settings) {
  return settings.hooks ? settings.hooks->timeout : std::chrono::milliseconds(0);
}

// Undoes what a start made of a run whose program does not run: its log, scratch folder, cgroup and record.
void Unmake(const RunOrder& order, const RunSettings& settings, const std::string& name, const JobUser* user,
            bool recorded, RunLogFile& log) {
  log.Remove();
  if (settings.scratch) settings.scratch->Remove(name, user);
  if (settings.cgroups) settings.cgroups->Remove(name);
  if (recorded) order.journal->Remove(name);
}

ProcessStamp StampOf(const RunLogProcess& process) {
  return {static_cast<pid_t>(process.pid), process.start};
}

// Logs how a stopped run's processes took their end.
void LogHowItStopped(const RunLogEnded& ended) {
  if (ended.othersEnded > 0) {
    VELTO_LOG("Ended {} other process{} of the run", ended.othersEnded, ended.othersEnded == 1 ? "" : "es");
  }
  switch (ended.grace) {
    case RunGraceEnd::kWithinGrace: VELTO_LOG("Ended by SIGTERM within the grace"); break;
    case RunGraceEnd::kAfterGrace:
      VELTO_LOG("Killed after the {} grace",
                DurationText(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(ended.graceMs))));
      break;
    case RunGraceEnd::kCutShort: VELTO_LOG("Killed during the grace by a second kill"); break;
    case RunGraceEnd::kNone: break;
  }
}

}  // namespace

std::uint64_t ProductLogBudget() {
  const auto budget = TestSetting("VELTO_TEST_RUN_LOG_BUDGET");
  return budget ? static_cast<std::uint64_t>(*budget) : std::uint64_t{1} << 30;
}

std::string CommandDirectory(const std::string& commandPath) {
  const std::size_t slash = commandPath.rfind('/');
  return slash == std::string::npos ? "." : CleanPath(std::string_view(commandPath).substr(0, slash + 1));
}

struct Run::Outcome {
  RunOutcome kind = RunOutcome::kSuccess;
  std::int64_t exitCode = 0;
  std::string exitErr;
  std::map<std::string, std::string> additional;
};

Run::Run(RunOrder order, const RunPlace& place, RunStarted started, std::string name,
         std::unique_ptr<KeeperProcess> keeper)
    : order_(std::move(order)),
      link_(place.link),
      relay_(place.relay),
      uploads_(place.uploads),
      settings_(place.settings),
      started_(started),
      name_(std::move(name)),
      debt_(place.link.Owe()),
      keeper_(std::move(keeper)) {
  RunCounters().runsGoing.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<RunEnd> ReportFailedStart(const RunOrder& order, const RunPlace& place, RunStarted started,
                                          const Error& error, std::shared_ptr<RunEnd> end) {
  VELTO_LOG("Error starting Cmd: {}\n", error.text);
  // As the receive loop would log a start that it was told failed: the failure may come after its call.
  VELTO_LOG("start run: {}", error.text);
  // The upload goes on in one of the upload queue's threads, so that whoever started the run reads on
  // meanwhile, once the link has written the event before it.
  const UploadQueue::Release release =
      place.uploads.SubmitHeld([order, settings = place.settings, started, error, end,
                                debt = std::make_shared<BackendLink::Debt>(place.link.Owe())] {
        RunCounters().Count(RunOutcome::kStartFailed);
        UploadRun(order, started, kStartFailedExitCode, error.text, 0, {{"error", error.text}}, settings);
        end->Raise();
      });
  if (!Send(place.link, FailureEvent(order.agentID, order.job, error.text), RunEventKind::kFailure, release)) {
    release();
  }
  return end;
}

RunStart Run::Start(RunOrder order, const RunPlace& place) {
  const RunStarted started = RunStarted::Now();
  auto split = ParseScriptPath(TrimSpace(order.job.ScriptPath));
  if (!split) {
    VELTO_LOG("Error parsing ScriptPath [{}]: {}", OneLine(order.job.ScriptPath, kShownScriptPathBytes),
              split.error().text);
    return {nullptr, nullptr, std::unexpected(split.error())};
  }
  const auto fail = [&](const Error& error) -> RunStart {
    return {nullptr, ReportFailedStart(order, place, started, error), std::unexpected(error)};
  };
  std::string user;
  std::optional<JobUser> current;
  if (const auto& jobUser = place.settings.jobUser) {
    auto found = FindJobUser(jobUser->name);
    if (!found) return fail(found.error());
    current = std::move(*found);
    user = current->KeeperArgument();
  }
  auto name = order.journal->NewName();
  if (!name) return fail(name.error());
  // Before anything of the run is made, so that a refused job leaves nothing.
  if (auto room = CheckFreeDisk(order.journal->Folder(), place.settings.minFreeDisk); !room) {
    RunCounters().Count(RunRefusal::kDiskFull);
    return fail(room.error());
  }
  // The record, before the program runs, so that no process of a run can exist without it (it is made durable
  // while the keeper starts, below); then the log, where the keeper writes every line: a run that has none can't be
  // relayed.
  auto begun = order.journal->Begin(
      *name, {order.job, started.wall, BootID(), std::chrono::duration_cast<std::chrono::milliseconds>(order.timeout),
              order.killGrace});
  if (!begun) return fail(begun.error());
  const Status recorded = std::move(begun->recorded);
  if (!recorded) {
    VELTO_LOG("Run journal: {}; run [{}] can't be taken up by a later start should the agent end first",
              recorded.error().text, order.job.RunID);
  }
  RunLogFile& log = begun->log;
  std::string cgroup;
  if (const auto& cgroups = place.settings.cgroups) {
    auto made = cgroups->Make(*name);
    if (made) {
      cgroup = std::move(*made);
    } else if (cgroups->Limited()) {
      // A run outside its group would not keep the limits the operator set.
      Unmake(order, place.settings, *name, nullptr, recorded.has_value(), log);
      return fail(made.error());
    } else {
      VELTO_LOG("Run [{}] has no cgroup of its own: {}", order.job.RunID, made.error().text);
    }
  }
  // The run's facts, for its hooks and its program (a label for what it starts, by which a hook finds it). The
  // backend's texts go only where an environment can hold them: one with a NUL byte, or longer than a fact
  // needs, is left out rather than failing a run that its program could start.
  std::vector<std::string> environment;
  const auto addFact = [&environment](std::string_view variable, std::string_view value) {
    if (value.size() <= kFactBytes && value.find('\0') == std::string_view::npos) {
      environment.push_back(fmt::format("{}={}", variable, value));
    }
  };
  addFact("VELTO_RUN_ID", order.job.RunID);
  addFact("VELTO_PROJECT_ID", fmt::format("{}", order.job.ProjectID));
  addFact("VELTO_SCRIPT_PATH", order.job.ScriptPath);
  addFact("VELTO_RESULTS_PATH", order.job.ResultsPath);
  if (const auto& hooks = place.settings.hooks) {
    for (std::string& entry : hooks->KeeperEnvironment()) environment.push_back(std::move(entry));
  }
  std::string scratch;
  if (const auto& folders = place.settings.scratch) {
    auto made = folders->Make(*name, current ? &*current : nullptr);
    if (!made) {
      Unmake(order, place.settings, *name, nullptr, recorded.has_value(), log);
      return fail(made.error());
    }
    scratch = std::move(*made);
  }
  // The words move into argv, and from there into the keeper's arguments, rather than being copied.
  std::vector<std::string> argv = std::move(split->args);
  argv.insert(argv.begin(), split->command);
  auto keeper = KeeperProcess::Spawn(
      split->command, std::move(argv), CommandDirectory(split->command),
      {log.Path(), std::chrono::duration_cast<std::chrono::milliseconds>(order.timeout), order.killGrace,
       place.settings.logBudget, std::move(user), std::move(cgroup), std::move(environment), std::move(scratch)});
  if (!keeper) {
    Unmake(order, place.settings, *name, current ? &*current : nullptr, recorded.has_value(), log);
    return fail(keeper.error());
  }
  // The record reaches the disk while the keeper starts, rather than before, and before the relay can hear
  // of the program's start (the run is handed to it below), so before the backend does: a power loss in
  // between ends the run with its record.
  if (auto settled = recorded ? order.journal->Settle(*name) : Status(); !settled) {
    VELTO_LOG("Run journal: {}; a power loss may leave run [{}] unreported", settled.error().text, order.job.RunID);
  }
  // The run's time-out counts from its program's start, which may follow a pre-run hook.
  const auto hooks = HookAllowance(place.settings);
  (*keeper)->Watch(started.monotonic + hooks + order.timeout, order.killGrace, hooks);
  std::shared_ptr<Run> run(new Run(std::move(order), place, started, std::move(*name), std::move(*keeper)));
  run->recorded_ = recorded.has_value();
  // The relay hears whether the program runs, so that a pre-run hook holds up nothing else meanwhile.
  run->Relay(std::move(log), 0, true);
  // The next run's groups, made now that this run's program runs, rather than while the next one waits.
  if (place.settings.cgroups) place.settings.cgroups->MakeSpare();
  return {run, run->end_, {}};
}

std::shared_ptr<Run> Run::Reattach(RunOrder order, const RunPlace& place, LeftRun left) {
  // The monotonic clock of another process can't be read back: the start is placed on it by the wall clock.
  const auto now = RunStarted::Now();
  const RunStarted started{left.record.started, now.monotonic - (now.wall - left.record.started)};
  order.job = left.record.job;
  const std::string runID = order.job.RunID;
  const log::RunScope aboutTheRun(runID);
  if (!left.log) {
    // Nothing of the run can be sent or proved: it is reported as left, and uploaded.
    VELTO_LOG("Run [{}] was going on when the agent ended; its log can't be read: {}", runID, left.log.error().text);
    std::shared_ptr<Run> run(new Run(std::move(order), place, started, left.name, nullptr));
    run->recorded_ = run->reattached_ = true;
    run->Ended(std::nullopt, std::nullopt);
    return run;
  }
  std::unique_ptr<KeeperProcess> keeper;
  std::string how = "its keeper is gone";
  // The keeper is the process that holds the log's lock, or else the one that its proof names; process ids mean
  // nothing across a restart of the system.
  const std::optional<RunLogStarted> logged = StartedRecord(*left.log);
  const bool sameBoot = left.record.bootID == BootID();
  std::optional<ProcessStamp> named, program;
  if (logged && sameBoot) {
    named = StampOf(logged->keeper);
    program = StampOf(logged->program);
  }
  if (const auto writer = left.log->Writer()) named = velto::StampOf(*writer);
  if (named) {
    auto adopted = KeeperProcess::Adopt(*named, program, left.made);
    if (adopted) {
      keeper = std::move(*adopted);
      how = "its keeper runs it still";
      if (left.record.timeout && left.record.grace) {
        const auto hooks = HookAllowance(place.settings);
        keeper->Watch(started.monotonic + hooks + *left.record.timeout, *left.record.grace, hooks);
      }
    }
  }
  if (!keeper && program && EndProgramGroup(*program, left.made)) {
    how = "its keeper is gone; its processes have been ended";
  }
  // Whatever a lost keeper left in the run's cgroup ends with it, however far it wandered.
  if (!keeper && place.settings.cgroups && place.settings.cgroups->Kill(left.name) > 0) {
    how = "its keeper is gone; its processes have been ended";
  }
  VELTO_LOG("Run [{}] was going on when the agent ended; {}", runID, how);
  // A run whose log holds no start yet was in its pre-run hook: the earlier process never heard whether the
  // program runs, so the backend hears it from this one, once the log says.
  const bool starting = !logged;
  std::shared_ptr<Run> run(new Run(std::move(order), place, started, left.name, std::move(keeper)));
  run->recorded_ = run->reattached_ = true;
  const std::uint64_t offset = left.log->KeptPosition();
  run->Relay(std::move(*left.log), offset, starting);
  return run;
}

void Run::Relay(RunLogFile log, std::uint64_t offset, bool starting) {
  RelayedRun followed{order_.job.RunID, order_.agentID, std::move(log), offset, keeper_.get(),
                      [run = shared_from_this()](RunLogFile relayed, std::optional<RunLogEnded> ended) {
                        run->Ended(std::optional<RunLogFile>(std::move(relayed)), ended);
                      }};
  if (starting) {
    followed.started = [run = shared_from_this()] { run->Started(); };
    followed.failed = [run = shared_from_this()](RunLogFile relayed, const Error& why) {
      run->FailedToStart(std::move(relayed), why);
    };
  }
  relay_.Add(std::move(followed));
}

void Run::Started() {
  const log::RunScope aboutTheRun(order_.job.RunID);
  Send(link_, RunEvent("process:started", order_.agentID, order_.job), RunEventKind::kStarted);
  VELTO_LOG("Current timeout [{}]", DurationText(order_.timeout));
}

void Run::FailedToStart(RunLogFile log, const Error& why) {
  const log::RunScope aboutTheRun(order_.job.RunID);
  Unmake(order_, settings_, name_, settings_.jobUser ? &*settings_.jobUser : nullptr, recorded_, log);
  if (why.IsRefused()) RunCounters().Count(RunRefusal::kPreRun);
  ReportFailedStart(order_, {link_, relay_, uploads_, settings_}, started_, why, end_);
  debt_ = {};
  RunCounters().runsGoing.fetch_sub(1, std::memory_order_relaxed);
}

Status Run::Kill() {
  if (!keeper_) return Fail("os: process already finished");
  return keeper_->Kill();
}

Run::Outcome Run::OutcomeOf(const std::optional<RunLogEnded>& ended) const {
  // Without a recorded end, the run ended as the agent ended it when its keeper let the time-out or a kill pass.
  const std::optional<RunEndCause> byAgent = !ended && keeper_ ? keeper_->EndedByAgent() : std::nullopt;
  if (!ended && !byAgent) {
    return {RunOutcome::kAgentEnded, kLeftRunExitCode, reattached_ ? kLeftRunError : kKeeperLostError, {}};
  }
  const RunEndCause cause = ended ? ended->cause : *byAgent;
  if (ended) LogHowItStopped(*ended);
  if (cause == RunEndCause::kTimedOut) {
    VELTO_LOG("Command timed out");
    return {RunOutcome::kTimeout, kTimedOutExitCode, "", {{"error", "Timed out"}}};
  }
  // A killed run is reported as a program that SIGKILL ended, whatever it did in its grace.
  const ExitStatus status = cause == RunEndCause::kKilled ? ExitStatus{.code = -1, .signal = SIGKILL}
                                                          : ExitStatus::FromWaitStatus(ended->waitStatus);
  if (status.Success()) return {};
  return {RunOutcome::kError, status.code, status.Text(), {}};
}

void Run::AddUsage(std::map<std::string, std::string>& fields) const {
  const RunUsage usage = settings_.cgroups->Usage(name_);
  RunMetrics& counters = RunCounters();
  if (usage.oomKills && *usage.oomKills > 0) {
    VELTO_LOG("The kernel's out-of-memory killer ended {} process{} of the run", *usage.oomKills,
              *usage.oomKills == 1 ? "" : "es");
    fields["oom-killed"] = std::to_string(*usage.oomKills);
    counters.oomKills.fetch_add(*usage.oomKills, std::memory_order_relaxed);
  }
  if (usage.peakMemory) {
    fields["peak-memory"] = std::to_string(*usage.peakMemory);
    counters.peakMemoryBytes.fetch_add(*usage.peakMemory, std::memory_order_relaxed);
    counters.peakMemoryRuns.fetch_add(1, std::memory_order_relaxed);
  }
  if (usage.cpuTimeNs) {
    fields["cpu-time"] = fmt::format("{:.3f}", static_cast<double>(*usage.cpuTimeNs) / 1e9);
    counters.cpuTimeNs.fetch_add(*usage.cpuTimeNs, std::memory_order_relaxed);
  }
}

void Run::Ended(std::optional<RunLogFile> log, std::optional<RunLogEnded> ended) {
  const log::RunScope aboutTheRun(order_.job.RunID);
  // A keeper lost without recording the run's end leaves its processes to the agent, which ends them first.
  if (keeper_ && !ended) keeper_->EndLostRun();
  // A keeper that ended without recording the run's end ended nothing of it: its group does.
  if (!ended && settings_.cgroups) settings_.cgroups->Kill(name_);
  const auto outcome = std::make_shared<Outcome>(OutcomeOf(ended));
  if (settings_.cgroups) AddUsage(outcome->additional);
  // The upload follows the final event: it waits in the upload queue, not on a thread, until the link has
  // written the event.
  const UploadQueue::Release release =
      uploads_.SubmitHeld([run = shared_from_this(), outcome,
                           log = std::make_shared<std::optional<RunLogFile>>(std::move(log))] {
        run->Upload(*outcome, *log);
      });
  Status sent;
  switch (outcome->kind) {
    case RunOutcome::kSuccess:
      sent = Send(link_, SuccessEvent(order_.agentID, order_.job), RunEventKind::kSuccess, release);
      break;
    case RunOutcome::kTimeout:
      sent = Send(link_, RunEvent("process:timeout", order_.agentID, order_.job), RunEventKind::kTimeout, release);
      if (!sent) outcome->exitErr = sent.error().text;
      break;
    default:
      if (outcome->kind == RunOutcome::kError) VELTO_LOG("Non-zero exit code: {}", outcome->exitErr);
      sent = Send(link_, ErrorEvent(order_.agentID, order_.job, outcome->exitCode, outcome->exitErr),
                  RunEventKind::kError, release);
      break;
  }
  // A final event that could not be sent is only logged; the upload is made all the same.
  if (!sent) release();
}

void Run::RemoveScratch() const {
  const RemovedTree removed = settings_.scratch->Remove(name_, settings_.jobUser ? &*settings_.jobUser : nullptr);
  // A run of an earlier version, or whose start failed before its folder was made, has none.
  if (removed.whole && removed.entries == 0) return;
  if (removed.whole) {
    VELTO_LOG("Run [{}]: its scratch folder held {} bytes in {} entries, removed", order_.job.RunID,
              removed.bytes, removed.entries - 1);
  } else {
    VELTO_LOG("Run [{}]: its scratch folder {}/{} is left, {} bytes removed of it: {}", order_.job.RunID,
              settings_.scratch->Root(), name_, removed.bytes, removed.left);
  }
}

void Run::Upload(const Outcome& outcome, std::optional<RunLogFile>& log) {
  const log::RunScope aboutTheRun(order_.job.RunID);
  RunCounters().Count(outcome.kind);
  UploadRun(order_, started_, outcome.exitCode, outcome.exitErr, WholeSecondsSince(started_), outcome.additional,
            settings_);
  // Before the record goes: a start that finds a group without a record removes it; the reverse is not found.
  if (settings_.cgroups) settings_.cgroups->Remove(name_);
  if (settings_.scratch) RemoveScratch();
  if (log) {
    EndLogWriter(*log);
    log->Remove();
  } else {
    // What stands in the log's place is no log of the agent's: only its name goes.
    ::unlink(order_.journal->LogPath(name_).c_str());
  }
  if (recorded_) order_.journal->Remove(name_);
  debt_ = {};
  // The allocator keeps what a burst of runs freed (their events, their uploads' buffers): when the last run
  // ends it is given back to the system.
  if (RunCounters().runsGoing.fetch_sub(1, std::memory_order_relaxed) == 1) ::malloc_trim(0);
  end_->Raise();
}

}  // namespace velto
