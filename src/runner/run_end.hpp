// RunEnd tells when a run is over: its final event handed over, its upload returned, its record removed. Runs of
// every kind raise one; whoever waits for runs (a drain) holds it. Any thread may call any member.
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/mutex.hpp"

namespace velto {

class RunEnd {
 public:
  void Raise() VELTO_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Waits up to timeout for the end; whether it came.
  bool WaitFor(std::chrono::milliseconds timeout) VELTO_EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    while (!ended_) {
      if (!mutex_.WaitUntil(changed_, deadline)) return ended_;
    }
    return true;
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  bool ended_ VELTO_GUARDED_BY(mutex_) = false;
};

}  // namespace velto
