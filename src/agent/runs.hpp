// Runs is the agent's record of the runs it started, each kept until its upload has returned (and let go of at
// the next start of a run, or when the runs are waited for), and of whether
// it still takes jobs. The receive loop adds runs and asks whether to take a job; the interrupt's task stops
// the taking and waits for the runs; the main loop reports whether jobs are taken. Any thread may call any
// member.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runner/run_end.hpp"

namespace velto {

class Runs {
 public:
  // Whether a job is taken: true while jobs are taken, and the job then counts as a run until Started gives
  // its run; false once the taking has stopped.
  bool TakeJob();
  // The end of the run of a job that TakeJob took, or null when nothing of it goes on.
  void Started(std::shared_ptr<RunEnd> run);
  // Keeps run's end until it has come: a job that was not taken, reported as a start that failed, or a run that
  // an earlier process left.
  void Add(std::shared_ptr<RunEnd> run);

  bool TakingJobs() const;

  // Stops taking jobs for good; how many runs are still going, or nothing when the taking had stopped already.
  std::optional<std::size_t> StopTakingJobs();

  // Waits until every run has ended, also the ones added meanwhile. Each run's own time-out bounds it.
  void WaitForAll();

 private:
  // Lets go of the runs that have ended. Under mutex_.
  void Prune();

  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::shared_ptr<RunEnd>> runs_;  // guarded by mutex_, as the two below
  std::size_t starting_ = 0;                // jobs taken whose run has not been given yet
  bool taking_ = true;
};

}  // namespace velto
