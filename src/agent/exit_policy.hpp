// ExitPolicy decides when the agent ends by itself, for fleets whose agents come and go with their work: after
// its one job's upload (-once, status 0), when no job came in time (-once-wait, status 3), or after a stretch
// with no run going (-exit-when-idle, status 0), so that a controller's pod or an autoscaling group's host
// can be retired. It watches the runs from a task of its own, which the process never joins, and stops their
// taking of jobs; once the runs' last events are written it raises its signal, which the stop signals' task
// takes as it takes a finished SIGQUIT: the close, one second for the backend, the end with Status().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "agent/done_signal.hpp"
#include "agent/runs.hpp"
#include "backend/backend_link.hpp"
#include "base/error.hpp"

namespace velto {

struct ExitRules {
  bool once = false;                       // the first job alone, then the end
  std::chrono::nanoseconds onceWait{0};    // with once: how long to wait for that job; zero for ever
  std::chrono::nanoseconds whenIdle{0};    // how long without a run going ends the agent; zero for never
};

// The status of an agent that was to take one job and was sent none in time.
inline constexpr int kNoJobStatus = 3;

// How long a stop that waited for the runs then waits for their events to be written, and for a message read
// to be handled.
inline constexpr auto kDrainWriteBound = std::chrono::minutes(5);

// For a stop that closes the connection once the runs are done: waits until every run has ended (the
// refusals of the jobs that come meanwhile among them) and their events are written, and then ends the link's
// reading at a moment when no message read is being handled and no run goes on, so that every job read
// before the close is answered before it, and one read after it is dropped with a log line. Each run's
// time-out bounds it; a backend that keeps sending jobs keeps it going.
void DrainForClose(Runs& runs, BackendLink& link);

class ExitPolicy {
 public:
  // With a rule set, starts watching runs at once (and the idle clock with it); runs and link must live as
  // long as the process. With none set, the signal is never raised. Fails when the system refuses the task.
  static Result<std::unique_ptr<ExitPolicy>> Start(const ExitRules& rules, Runs& runs, BackendLink& link);
  ExitPolicy(const ExitPolicy&) = delete;
  ExitPolicy& operator=(const ExitPolicy&) = delete;

  // Readable once the agent is to end.
  int Fd() const { return end_.Fd(); }
  // The status to end with, once Fd is readable.
  int Status() const { return status_.load(); }

 private:
  ExitPolicy(const ExitRules& rules, Runs& runs, BackendLink& link) : rules_(rules), runs_(runs), link_(link) {}
  // The task's body for -once and for -exit-when-idle.
  void WatchTheOneJob();
  void WatchForIdleness();
  // Waits for the runs' last events to be written, then raises the signal with status.
  void End(int status, const char* why);

  const ExitRules rules_;
  Runs& runs_;
  BackendLink& link_;
  DoneSignal end_;
  std::atomic<int> status_{0};
};

}  // namespace velto
