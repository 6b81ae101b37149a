// The state that the main loop and the receive loop share: the configuration record, whose Enabled and
// ClientID change after start-up; the holder of the current connection; and the done signal that the receive
// loop raises when it ends. Each guards itself, so either loop may call any member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "backend/backend.hpp"
#include "base/file.hpp"
#include "config/config.hpp"

namespace velto {

class SharedConfig {
 public:
  explicit SharedConfig(Config config) : config_(std::move(config)) {}
  // A copy taken under the lock, so that a reader never sees a half-written client id.
  Config Snapshot() const;
  void SetEnabled(bool enabled);
  void SetClientID(std::string clientID);

 private:
  mutable std::mutex mutex_;
  Config config_;  // Enabled and ClientID guarded by mutex_; the other fields never change
};

// The current connection. A replaced connection has its network connection closed, so that however the
// main loop's and the receive loop's reconnections meet, the one in the holder is the only one open.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(Connection conn) : conn_(std::move(conn)) {}
  Connection Get() const;
  // Stores conn; an empty one is ignored, so that the holder always has a connection to offer.
  void Set(Connection conn);
  // Blocks until the holder has a connection other than current.
  void WaitUntilReplaced(const Connection& current) const;

  // Held by whoever opens a new connection to replace the current one, so that two reconnections never run
  // at once and the later one sees what the earlier one stored.
  std::mutex& ReconnectMutex() { return reconnect_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable replaced_;
  Connection conn_;  // guarded by mutex_
  std::mutex reconnect_;
};

// Raised once, it wakes every waiter and stays raised. Its descriptor becomes readable when raised, so the
// main loop can wait for it beside other events.
class DoneSignal {
 public:
  // Ends the process with a fatal log entry when the system can't make its descriptor.
  DoneSignal();
  void Raise();
  bool WaitFor(std::chrono::milliseconds timeout) const;
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

}  // namespace velto
