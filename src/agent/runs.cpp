#include "agent/runs.hpp"

#include <algorithm>

namespace velto {

bool Runs::TakeJob() {
  {
    MutexLock lock(mutex_);
    if (!taking_) return false;
    ++starting_;
    ++taken_;
    if (firstOnly_) taking_ = false;
  }
  changed_.notify_all();
  return true;
}

void Runs::Started(std::shared_ptr<RunEnd> run) {
  {
    MutexLock lock(mutex_);
    --starting_;
    Prune();
    if (run) runs_.push_back(std::move(run));
  }
  changed_.notify_all();
}

void Runs::Add(std::shared_ptr<RunEnd> run) {
  if (!run) return;
  MutexLock lock(mutex_);
  Prune();
  runs_.push_back(std::move(run));
}

bool Runs::TakingJobs() const {
  MutexLock lock(mutex_);
  return taking_;
}

std::optional<std::size_t> Runs::StopTakingJobs() {
  MutexLock lock(mutex_);
  if (stopped_) return std::nullopt;
  stopped_ = true;
  taking_ = false;
  Prune();
  return runs_.size() + starting_;
}

std::size_t Runs::JobsTaken() const {
  MutexLock lock(mutex_);
  return taken_;
}

bool Runs::WaitForJobAfter(std::size_t taken, std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(mutex_);
  while (taken_ <= taken) {
    if (!deadline) {
      mutex_.Wait(changed_);
    } else if (!mutex_.WaitUntil(changed_, *deadline)) {
      return taken_ > taken;
    }
  }
  return true;
}

IdleStop Runs::StopTakingJobsIfIdle(std::size_t taken) {
  MutexLock lock(mutex_);
  if (stopped_) return IdleStop::kStoppedAlready;
  Prune();
  if (taken_ > taken || starting_ > 0 || !runs_.empty()) return IdleStop::kBusy;
  stopped_ = true;
  taking_ = false;
  return IdleStop::kStopped;
}

void Runs::WaitForAll() {
  for (;;) {
    std::shared_ptr<RunEnd> going;
    {
      MutexLock lock(mutex_);
      while (starting_ != 0) mutex_.Wait(changed_);
      Prune();
      if (runs_.empty()) return;
      going = runs_.front();
    }
    static_cast<void>(going->WaitFor(std::chrono::hours(1)));
  }
}

bool Runs::Idle() {
  MutexLock lock(mutex_);
  Prune();
  return starting_ == 0 && runs_.empty();
}

void Runs::Prune() {
  std::erase_if(runs_, [](const std::shared_ptr<RunEnd>& run) { return run->WaitFor(std::chrono::milliseconds(0)); });
}

}  // namespace velto
