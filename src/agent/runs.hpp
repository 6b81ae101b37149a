// Runs is the agent's record of the runs it started, each kept until its upload has returned, and of whether
// it still takes jobs. The receive loop adds runs and asks whether to take a job; the interrupt's task stops
// the taking and waits for the runs; the main loop reports whether jobs are taken. Any thread may call any
// member.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runner/run.hpp"

namespace velto {

class Runs {
 public:
  // Keeps run until it has ended; a null run is passed over.
  void Add(std::shared_ptr<Run> run);

  bool TakingJobs() const;

  // Stops taking jobs for good; how many runs are still going, or nothing when the taking had stopped already.
  std::optional<std::size_t> StopTakingJobs();

  // Waits until every run has ended, also the ones added meanwhile. Each run's own time-out bounds it.
  void WaitForAll();

 private:
  // Lets go of the runs that have ended. Under mutex_.
  void Prune();

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Run>> runs_;  // guarded by mutex_, as taking_
  bool taking_ = true;
};

}  // namespace velto
