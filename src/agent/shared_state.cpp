#include "agent/shared_state.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/log.hpp"

namespace velto {

Config SharedConfig::Snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void SharedConfig::SetEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  config_.Enabled = enabled;
}

void SharedConfig::SetClientID(std::string clientID) {
  std::lock_guard lock(mutex_);
  config_.ClientID = std::move(clientID);
}

Connection ConnectionHolder::Get() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

void ConnectionHolder::Set(Connection conn) {
  if (!conn) return;
  Connection replaced;
  {
    std::lock_guard lock(mutex_);
    if (conn == conn_) return;
    replaced = std::exchange(conn_, std::move(conn));
  }
  replaced_.notify_all();
  // Outside the lock: closing waits for the connection's own thread. Runs that were started on it keep
  // their handle, and their later sends fail.
  if (replaced) static_cast<void>(replaced->CloseNetwork());
}

void ConnectionHolder::WaitUntilReplaced(const Connection& current) const {
  std::unique_lock lock(mutex_);
  replaced_.wait(lock, [&] { return conn_ != current; });
}

DoneSignal::DoneSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Made once at start, before any job: without it the main loop could never learn that the receive loop
  // ended.
  if (!fd_) VELTO_FATAL("cannot wait for the receive loop: eventfd: {}", std::strerror(errno));
}

void DoneSignal::Raise() {
  const std::uint64_t one = 1;
  // The counter only grows and is never read, so the descriptor stays readable.
  [[maybe_unused]] const ssize_t written = ::write(fd_.Get(), &one, sizeof one);
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  pollfd event{fd_.Get(), POLLIN, 0};
  return ::poll(&event, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace velto
