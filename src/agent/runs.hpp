// Runs is the agent's record of the runs it started, each kept until its upload has returned (and let go of at
// the next start of a run, or when the runs are waited for), and of whether
// it still takes jobs. The receive loop adds runs and asks whether to take a job; the interrupt's task stops
// the taking and waits for the runs; the exit policy watches the jobs taken and stops the taking when the
// agent is to end by itself; the main loop reports whether jobs are taken. Any thread may call any member.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.hpp"
#include "runner/run_end.hpp"

namespace velto {

// Which jobs are taken while the taking has not been stopped.
enum class JobTaking { kEvery, kFirstOnly };

// What a stop that asks for idleness found.
enum class IdleStop { kStopped, kBusy, kStoppedAlready };

class Runs {
 public:
  explicit Runs(JobTaking taking = JobTaking::kEvery) : firstOnly_(taking == JobTaking::kFirstOnly) {}

  // Whether a job is taken: true while jobs are taken, and the job then counts as a run until Started gives
  // its run; false once the taking has stopped, and with kFirstOnly after the first job.
  bool TakeJob();
  // The end of the run of a job that TakeJob took, or null when nothing of it goes on.
  void Started(std::shared_ptr<RunEnd> run);
  // Keeps run's end until it has come: a job that was not taken, reported as a start that failed, or a run that
  // an earlier process left.
  void Add(std::shared_ptr<RunEnd> run);

  bool TakingJobs() const;

  // Stops taking jobs for good; how many runs are still going, or nothing when the taking had stopped already.
  std::optional<std::size_t> StopTakingJobs();

  // How many jobs TakeJob has taken.
  std::size_t JobsTaken() const;
  // Waits until more than taken jobs have been taken, or until deadline (none: for ever); true when they have.
  bool WaitForJobAfter(std::size_t taken, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Stops taking jobs for good when no more than taken jobs were taken and no run is going, at once, so that
  // no job falls between the look and the stop.
  IdleStop StopTakingJobsIfIdle(std::size_t taken);

  // Waits until every run has ended, also the ones added meanwhile. Each run's own time-out bounds it.
  void WaitForAll();
  // Whether no run goes on and no job taken waits for its run, now.
  bool Idle();

 private:
  // Lets go of the runs that have ended.
  void Prune() VELTO_REQUIRES(mutex_);

  const bool firstOnly_;
  mutable Mutex mutex_;
  std::condition_variable changed_;  // a job taken, or its run given
  std::vector<std::shared_ptr<RunEnd>> runs_ VELTO_GUARDED_BY(mutex_);
  std::size_t starting_ VELTO_GUARDED_BY(mutex_) = 0;  // jobs taken whose run has not been given yet
  std::size_t taken_ VELTO_GUARDED_BY(mutex_) = 0;     // jobs taken in all
  bool taking_ VELTO_GUARDED_BY(mutex_) = true;
  bool stopped_ VELTO_GUARDED_BY(mutex_) = false;  // stopped for good; with kFirstOnly, taking_ ends before this
};

}  // namespace velto
