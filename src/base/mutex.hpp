// A mutex whose holders clang's thread-safety analysis can follow (the standard library's is not annotated),
// its scoped lock, and waits on a standard condition variable with it held; and a recursive one, for code
// that re-enters itself under one lock (an executor's handlers). Fields name them in VELTO_GUARDED_BY,
// functions in VELTO_REQUIRES; the compiler then checks every access.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread_annotations.hpp"

namespace velto {

class VELTO_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VELTO_ACQUIRE() { mutex_.lock(); }
  void Unlock() VELTO_RELEASE() { mutex_.unlock(); }

  // Waits for a notification on changed, or a spurious wake-up; the mutex is held before and after. Callers
  // loop on their condition, which the analysis then checks as code that holds the mutex.
  void Wait(std::condition_variable& changed) VELTO_REQUIRES(this) VELTO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(mutex_, std::adopt_lock);
    changed.wait(lock);
    lock.release();
  }
  // As Wait, for at most timeout; false when the time ran out.
  bool WaitFor(std::condition_variable& changed, std::chrono::steady_clock::duration timeout) VELTO_REQUIRES(this)
      VELTO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(mutex_, std::adopt_lock);
    const bool notified = changed.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // As Wait, until deadline; false once it has passed.
  bool WaitUntil(std::condition_variable& changed, std::chrono::steady_clock::time_point deadline)
      VELTO_REQUIRES(this) VELTO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock lock(mutex_, std::adopt_lock);
    const bool notified = changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let go of it for a while and take it again.
class VELTO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELTO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() VELTO_RELEASE() {
    if (held_) mutex_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VELTO_RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() VELTO_ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A recursive mutex that knows its holder, so that code which the analysis can't follow to its lock (a handler
// that an executor runs under it) can say that it holds it, and is stopped where it does not.
class VELTO_CAPABILITY("mutex") RecursiveMutex {
 public:
  void Lock() VELTO_ACQUIRE() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  void Unlock() VELTO_RELEASE() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Ends the process when the calling thread does not hold the mutex: a broken lock contract.
  void AssertHeld() const VELTO_ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    std::fputs("a lock contract is broken: a thread says that it holds a mutex that it does not hold\n", stderr);
    std::abort();
  }

 private:
  std::recursive_mutex mutex_;
  // Written by the holder alone; another thread reads an id that is never its own.
  std::atomic<std::thread::id> owner_;
  int depth_ = 0;  // the holder's
};

// Holds a RecursiveMutex for its scope.
class VELTO_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) VELTO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~RecursiveMutexLock() VELTO_RELEASE() { mutex_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mutex_;
};

}  // namespace velto
