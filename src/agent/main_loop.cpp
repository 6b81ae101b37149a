#include "agent/main_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/exit_policy.hpp"
#include "agent/interrupt.hpp"
#include "agent/service_notify.hpp"
#include "agent/ticker.hpp"
#include "backend/link_metrics.hpp"
#include "net/url.hpp"
#include "base/log.hpp"
#include "base/start_thread.hpp"
#include "base/time_text.hpp"
#include "health/metrics_listener.hpp"
#include "monitor/system_info.hpp"
#include "monitor/telemetry.hpp"
#include "runner/run_orphans.hpp"

namespace velto {

namespace {

constexpr auto kTelemetryPeriod = std::chrono::seconds(2);
// The run journal's folder, in the agent directory, where the agent runs.
constexpr char kRunJournalFolder[] = ".runs";
// Where an earlier version kept the run output that the link's memory could not hold; the runs' logs do now.
// Only builds of 2026-12-18 wrote it (version 2.0.6, before the package's first changelog entry), and an
// upgrade from one of those removes it at its first start: this goes with the first version after 2.0.6.
constexpr char kOldSpoolFile[] = ".spool";
constexpr auto kCloseGrace = std::chrono::seconds(1);
// How long a stop waits before it asks again for the task that waits for the runs.
constexpr int kDrainRetry = 1000;

// Closes the connection then current and flushes the log, then ends the process with status. Tasks still
// running end with it where they are; the runs' keepers and their jobs go on.
[[noreturn]] void CleanUpAndExit(BackendLink& link, int status = 0) {
  link.CloseNetwork();
  log::Flush();
  _exit(status);
}

// The outcome of the close, handed from the task that sends it to the one that waits for it, which may have
// gone by then.
class CloseOutcome {
 public:
  void Set(Status status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    set_.notify_all();
  }
  // The outcome, or nothing when the close is still on its way at deadline.
  std::optional<Status> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    set_.wait_until(lock, deadline, [this] { return status_.has_value(); });
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable set_;
  std::optional<Status> status_;  // guarded by mutex_
};

// Sends the close, then ends the process with status about a second later, or at once when the close can't be
// sent.
[[noreturn]] void CloseAndExit(BackendLink& link, const DoneSignal& done, int status) {
  // The grace second counts from the close going out, however long the close call waits for an answer. A
  // close that waits behind a blocked send is given up with it when the grace ends. From the close on, the
  // link opens no new connection.
  const auto graceEnd = std::chrono::steady_clock::now() + kCloseGrace;
  auto outcome = std::make_shared<CloseOutcome>();
  auto closing = StartThread("the close's task", [&link, outcome] { outcome->Set(link.Disconnect()); });
  if (!closing) {
    // A close sent here could wait behind a blocked send past the grace: the agent ends without it.
    VELTO_LOG("write close: {}", closing.error().text);
    CleanUpAndExit(link, status);
  }
  closing->detach();
  const std::optional<Status> closed = outcome->WaitUntil(graceEnd);
  if (closed && !*closed) {
    VELTO_LOG("write close: {}", closed->error().text);
    CleanUpAndExit(link, status);
  }
  done.WaitFor(std::max(std::chrono::ceil<std::chrono::milliseconds>(graceEnd - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0)));
  CleanUpAndExit(link, status);
}

// Starts the task that raises drained once every run has ended and their last events were written; false,
// with the system's words logged, when no thread can be had now (a task limit that the jobs share).
bool StartDrain(Runs& runs, BackendLink& link, DoneSignal& drained) {
  auto waiting = StartThread("the task that waits for the runs", [&runs, &link, &drained] {
    DrainForClose(runs, link);
    drained.Raise();
  });
  if (!waiting) {
    VELTO_LOG("stopping: {}; trying again in a second", waiting.error().text);
    return false;
  }
  waiting->detach();
  return true;
}

// Takes the stop signals. SIGINT closes the connection and ends the process about a second later: what was
// handed to the link before it is written first (a second at most), and no upload starts after it, so that a
// run that ends meanwhile (a signal to the whole unit reaches its job too) keeps its record, and the next
// start sends its end, which the closing connection would not carry. SIGQUIT
// stops the taking of jobs and waits for the runs to end, their events to be written and their uploads to
// return, and then does the same; with no run, it does so at once. SIGINT still stops at once during that
// wait, and a second SIGQUIT changes nothing. The exit policy's end is taken as a drain's, with the policy's
// status. It runs as a task of its own, so that a send or a reconnection that blocks the ticks can't hold it
// up.
[[noreturn]] void TakeStopSignals(InterruptSignal& interrupt, BackendLink& link, Runs& runs, UploadQueue& uploads,
                                  const ServiceNotifier& notifier, const DoneSignal& done,
                                  const ExitPolicy& exitPolicy, std::atomic<bool>& interrupted) {
  interrupt.DeliverHere();
  DoneSignal drained;
  int status = 0;
  bool drainAsked = false;  // a SIGQUIT's stop waits for a task that could not be started yet
  for (;;) {
    pollfd events[] = {{interrupt.Fd(), POLLIN, 0}, {drained.Fd(), POLLIN, 0}, {exitPolicy.Fd(), POLLIN, 0}};
    if (drainAsked) drainAsked = !StartDrain(runs, link, drained);
    if (::poll(events, 3, drainAsked ? kDrainRetry : -1) <= 0) continue;
    if (events[1].revents != 0) {
      VELTO_LOG("stopping: every run has ended");
      break;
    }
    if (events[2].revents != 0) {
      status = exitPolicy.Status();
      break;
    }
    const std::optional<int> signal = interrupt.Take();
    if (signal == SIGINT) {
      VELTO_LOG("interrupt");
      uploads.Hold();
      static_cast<void>(link.WaitUntilWritten(kCloseGrace));
      break;
    }
    if (signal != SIGQUIT) continue;
    const std::optional<std::size_t> going = runs.StopTakingJobs();
    if (!going) continue;
    LinkCounters().linkHealth.store(static_cast<int>(LinkHealth::kStopping));
    if (*going == 0) {
      VELTO_LOG("stopping: no run to wait for");
      break;
    }
    const std::string waiting = fmt::format("stopping: waiting for {} run{}", *going, *going == 1 ? "" : "s");
    VELTO_LOG("{}", waiting);
    notifier.Status(waiting);
    drainAsked = true;
  }
  interrupted = true;
  CloseAndExit(link, done, status);
}

// The wall-clock time at which a tick fired on the monotonic clock.
std::chrono::system_clock::time_point WallTime(Ticker::Clock::time_point fired) {
  const auto late = Ticker::Clock::now() - fired;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
}

}  // namespace

Status SendPeriodicTelemetry(const SharedConfig& config, BackendLink& link,
                             std::chrono::system_clock::time_point tickTime, bool takingJobs) {
  Map sysInfo = SystemInfo();
  const Config now = config.Snapshot();
  StampTelemetry(sysInfo, {tickTime, now.AgentID, now.ClientID, now.Enabled && takingJobs});
  return link.SendTelemetry(sysInfo);
}

void RunMainLoop(const Startup& startup, ReceiveLoop receiveLoop) {
  const Config& config = startup.config;
  // This frame never unwinds (the process ends from within it), so its locals outlive every task that is
  // handed a reference to them.
  SharedConfig shared(config);

  Map initialSysInfo = SystemInfo();
  StampTelemetry(initialSysInfo, {std::chrono::system_clock::now(), config.AgentID, config.ClientID, true});
  const ServiceNotifier notifier;
  const auto url = ParseUrl(config.BackendURL);
  const std::string connected = "connected to " + (url ? url->host : config.BackendURL);
  BackendTiming timing = ProductTiming();
  timing.reconnecting = [&notifier, connected](const Outage& outage) {
    if (outage.attempt == 0) {
      notifier.Status(connected);
    } else {
      const auto away =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - outage.since);
      notifier.Status(fmt::format("reconnecting, attempt {}, backend away for {}, {} run{} waiting", outage.attempt,
                                  DurationText(away), outage.runsOwed, outage.runsOwed == 1 ? "" : "s"));
    }
    notifier.Alive();
  };
  ::unlink(kOldSpoolFile);
  // From here on the link is the connection's only owner and the only writer.
  auto opened = BackendLink::Open(shared, initialSysInfo, timing);
  if (!opened) VELTO_FATAL("{}", opened.error().text);
  VELTO_LOG("Connected to backend successfully");
  notifier.Ready(connected);
  BackendLink& link = **opened;
  // Served from here on, once the agent is in contact with its backend; the listener lives as the process.
  std::unique_ptr<MetricsListener> metrics;
  if (!startup.metricsAddress.empty()) {
    auto listening = MetricsListener::Start(startup.metricsAddress, startup.metricsNames);
    if (listening) {
      metrics = std::move(*listening);
      VELTO_LOG("Serving /health and /metrics on http://{}", metrics->Address());
    } else {
      VELTO_LOG("{}; the agent goes on without it", listening.error().text);
    }
  }

  InterruptSignal interrupt;
  std::atomic<bool> interrupted{false};
  DoneSignal done;
  Runs runs(startup.exitRules.once ? JobTaking::kFirstOnly : JobTaking::kEvery);
  // What a keeper lost while the agent runs leaves of its run comes to the agent, which ends it.
  if (auto catching = CatchRunOrphans(); !catching) {
    VELTO_LOG("{}: what a lost run keeper leaves goes on", catching.error().text);
  }
  RunSettings runSettings;
  runSettings.logBudget = ProductLogBudget();
  runSettings.jobUser = startup.jobUser;
  runSettings.cgroups = startup.runCgroups;
  runSettings.hooks = startup.runHooks;
  runSettings.scratch = startup.scratch;
  runSettings.minFreeDisk = startup.minFreeDisk;
  auto relay = OutputRelay::Start(link);
  if (!relay) VELTO_FATAL("{}", relay.error().text);
  // Every thread that a run needs is there before the first run: none is asked of the system for a run.
  auto uploads = UploadQueue::Start();
  if (!uploads) VELTO_FATAL("{}", uploads.error().text);
  const RunPlace place{link, **relay, **uploads, runSettings};
  // Runs that an earlier process of the agent left are taken up again now that the backend is there: the
  // newest of them is the one a kill ends until a job comes.
  const RunJournal journal(kRunJournalFolder);
  std::shared_ptr<Run> latestRun;
  std::chrono::system_clock::time_point latestStart{};
  std::vector<LeftRun> leftRuns = journal.Left();
  if (runSettings.cgroups) {
    std::vector<std::string> kept;
    for (const LeftRun& left : leftRuns) kept.push_back(left.name);
    runSettings.cgroups->RemoveGone(kept);
    runSettings.cgroups->MakeSpare();
  }
  if (runSettings.scratch) {
    std::vector<std::string> kept;
    for (const LeftRun& left : leftRuns) kept.push_back(left.name);
    runSettings.scratch->RemoveGone(kept, runSettings.jobUser ? &*runSettings.jobUser : nullptr);
  }
  for (LeftRun& left : leftRuns) {
    RunOrder order{startup.uploadResultsURL, config.AgentID, {}, {}, startup.configPath, &journal};
    const auto started = left.record.started;
    auto run = Run::Reattach(std::move(order), place, std::move(left));
    runs.Add(run->End());
    if (!latestRun || started > latestStart) {
      latestRun = run;
      latestStart = started;
    }
  }
  ReceiveLoopContext context{shared,
                             link,
                             runs,
                             std::move(initialSysInfo),
                             startup.uploadResultsURL,
                             startup.configPath,
                             done,
                             &journal,
                             relay->get(),
                             uploads->get(),
                             runSettings,
                             startup.killGrace,
                             std::move(latestRun)};
  // A thread that the system refuses here (a task limit that a run taken up again uses up) ends the start.
  if (receiveLoop) {
    auto receiving = StartThread("the receive loop", [receiveLoop = std::move(receiveLoop), &context] {
      receiveLoop(context);
      context.done.Raise();
    });
    if (!receiving) VELTO_FATAL("{}", receiving.error().text);
    receiving->detach();
  }
  auto exitPolicy = ExitPolicy::Start(startup.exitRules, runs, link);
  if (!exitPolicy) VELTO_FATAL("{}", exitPolicy.error().text);
  auto stopping = StartThread("the stop signals' task", [&] {
    TakeStopSignals(interrupt, link, runs, **uploads, notifier, done, **exitPolicy, interrupted);
  });
  if (!stopping) VELTO_FATAL("{}", stopping.error().text);
  stopping->detach();

  Ticker ticker(kTelemetryPeriod, Ticker::Clock::now());
  for (;;) {
    const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(ticker.NextDue() - Ticker::Clock::now());
    pollfd event{done.Fd(), POLLIN, 0};
    ::poll(&event, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(untilTick.count(), 0)));

    if (event.revents != 0) CleanUpAndExit(link);
    const auto fired = ticker.Take(Ticker::Clock::now());
    // After the interrupt the interrupt's task owns the connection's end.
    if (!fired || interrupted) continue;
    if (auto sent = SendPeriodicTelemetry(shared, link, WallTime(*fired), runs.TakingJobs()); !sent) {
      VELTO_FATAL("Failed sending message to backend:{}", sent.error().text);
    }
    notifier.Alive();
  }
}

}  // namespace velto
