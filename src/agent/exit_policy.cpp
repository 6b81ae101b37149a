#include "agent/exit_policy.hpp"

#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/start_thread.hpp"

namespace velto {

Result<std::unique_ptr<ExitPolicy>> ExitPolicy::Start(const ExitRules& rules, Runs& runs, BackendLink& link) {
  std::unique_ptr<ExitPolicy> policy(new ExitPolicy(rules, runs, link));
  if (rules.once || rules.whenIdle.count() > 0) {
    VELTO_TRY_ASSIGN(std::thread watching, StartThread("the exit policy's task", [self = policy.get()] {
                       if (self->rules_.once) {
                         self->WatchTheOneJob();
                       } else {
                         self->WatchForIdleness();
                       }
                     }));
    watching.detach();
  }
  return policy;
}

void ExitPolicy::WatchTheOneJob() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (rules_.onceWait.count() > 0) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::ceil<std::chrono::steady_clock::duration>(rules_.onceWait);
  }
  while (!runs_.WaitForJobAfter(0, deadline)) {
    switch (runs_.StopTakingJobsIfIdle(0)) {
      case IdleStop::kStopped:
        End(kNoJobStatus, "stopping: no job came within -once-wait");
        return;
      case IdleStop::kStoppedAlready:
        return;  // a SIGQUIT's stop ends the agent
      case IdleStop::kBusy:
        // Runs that an earlier process of the agent left are still being finished; a job may still come.
        runs_.WaitForAll();
        break;
    }
  }
  // The receive loop has stopped the taking with this job, so that whatever comes later is refused; those
  // refusals are runs too, and are waited for with it.
  runs_.WaitForAll();
  End(0, "stopping: the one job's run has ended (-once)");
}

void ExitPolicy::WatchForIdleness() {
  const auto idle = std::chrono::ceil<std::chrono::steady_clock::duration>(rules_.whenIdle);
  auto idleFrom = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t taken = runs_.JobsTaken();
    if (!runs_.WaitForJobAfter(taken, idleFrom + idle)) {
      switch (runs_.StopTakingJobsIfIdle(taken)) {
        case IdleStop::kStopped:
          End(0, "stopping: no run went on for -exit-when-idle");
          return;
        case IdleStop::kStoppedAlready:
          return;
        case IdleStop::kBusy:
          break;
      }
    }
    // The clock starts again once every run has ended.
    runs_.WaitForAll();
    idleFrom = std::chrono::steady_clock::now();
  }
}

void DrainForClose(Runs& runs, BackendLink& link) {
  for (;;) {
    runs.WaitForAll();
    // The runs' last events go out before the close, unless the backend stays away that long.
    static_cast<void>(link.WaitUntilWritten(kDrainWriteBound));
    // A job read meanwhile was refused, and its refusal is a run to wait for.
    if (link.EndReadingIf([&runs] { return runs.Idle(); }, kDrainWriteBound)) return;
  }
}

void ExitPolicy::End(int status, const char* why) {
  VELTO_LOG("{}", why);
  DrainForClose(runs_, link_);
  status_.store(status);
  end_.Raise();
}

}  // namespace velto
