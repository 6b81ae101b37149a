// SharedConfig is the process's one configuration record once the agent runs: the receive loop changes its
// Enabled and ClientID, while the main loop and the backend link read it for every tick and connection. Any
// thread may call any member.
#pragma once

#include <mutex>
#include <string>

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

}  // namespace velto
