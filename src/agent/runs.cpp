#include "agent/runs.hpp"

#include <algorithm>

namespace velto {

bool Runs::TakeJob() {
  std::lock_guard lock(mutex_);
  if (!taking_) return false;
  ++starting_;
  return true;
}

void Runs::Started(std::shared_ptr<RunEnd> run) {
  {
    std::lock_guard lock(mutex_);
    --starting_;
    Prune();
    if (run) runs_.push_back(std::move(run));
  }
  started_.notify_all();
}

void Runs::Add(std::shared_ptr<RunEnd> run) {
  if (!run) return;
  std::lock_guard lock(mutex_);
  Prune();
  runs_.push_back(std::move(run));
}

bool Runs::TakingJobs() const {
  std::lock_guard lock(mutex_);
  return taking_;
}

std::optional<std::size_t> Runs::StopTakingJobs() {
  std::lock_guard lock(mutex_);
  if (!taking_) return std::nullopt;
  taking_ = false;
  Prune();
  return runs_.size() + starting_;
}

void Runs::WaitForAll() {
  for (;;) {
    std::shared_ptr<RunEnd> going;
    {
      std::unique_lock lock(mutex_);
      started_.wait(lock, [this] { return starting_ == 0; });
      Prune();
      if (runs_.empty()) return;
      going = runs_.front();
    }
    static_cast<void>(going->WaitFor(std::chrono::hours(1)));
  }
}

void Runs::Prune() {
  std::erase_if(runs_, [](const std::shared_ptr<RunEnd>& run) { return run->WaitFor(std::chrono::milliseconds(0)); });
}

}  // namespace velto
