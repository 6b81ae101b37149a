// RunEnd tells when a run is over: its final event handed over, its upload returned, its record removed. Runs of
// every kind raise one; whoever waits for runs (a drain) holds it. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto {

class RunEnd {
 public:
  void Raise() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Waits up to timeout for the end; whether it came.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by mutex_
};

}  // namespace velto
