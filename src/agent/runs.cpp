#include "agent/runs.hpp"

#include <algorithm>

namespace velto {

void Runs::Add(std::shared_ptr<Run> run) {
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
  return runs_.size();
}

void Runs::WaitForAll() {
  for (;;) {
    std::shared_ptr<Run> going;
    {
      std::lock_guard lock(mutex_);
      Prune();
      if (runs_.empty()) return;
      going = runs_.front();
    }
    static_cast<void>(going->WaitForEnd(std::chrono::hours(1)));
  }
}

void Runs::Prune() {
  std::erase_if(runs_, [](const std::shared_ptr<Run>& run) { return run->WaitForEnd(std::chrono::milliseconds(0)); });
}

}  // namespace velto
