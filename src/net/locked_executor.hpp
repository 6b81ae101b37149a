// An Asio executor that runs every handler under one lock instead of on a strand. A strand can only be
// entered by posting to it, which costs a wake-up of the thread that runs the I/O; a lock can also be taken by
// a caller on its own thread, which may then start operations on the same objects directly. Handlers that may
// run at once run inline under the lock (it is recursive, for handlers that dispatch from inside handlers);
// the others are posted to the I/O context, wrapped to take the lock when they run.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "base/mutex.hpp"

namespace velto {

class LockedExecutor {
 public:
  LockedExecutor(boost::asio::io_context& io, RecursiveMutex& lock)
      : io_(&io), lock_(&lock) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }

  LockedExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return WithNeverBlocking(true);
  }
  LockedExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return WithNeverBlocking(false);
  }

  template <typename Function>
  void execute(Function&& function) const {
    if (!neverBlocking_) {
      RecursiveMutexLock hold(*lock_);
      function();
      return;
    }
    boost::asio::require(io_->get_executor(), boost::asio::execution::blocking.never)
        .execute([lock = lock_, function = std::forward<Function>(function)]() mutable {
          RecursiveMutexLock hold(*lock);
          function();
        });
  }

  friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept {
    return a.lock_ == b.lock_ && a.neverBlocking_ == b.neverBlocking_;
  }

 private:
  LockedExecutor WithNeverBlocking(bool never) const noexcept {
    LockedExecutor copy = *this;
    copy.neverBlocking_ = never;
    return copy;
  }

  boost::asio::io_context* io_;
  RecursiveMutex* lock_;
  bool neverBlocking_ = false;
};

}  // namespace velto
