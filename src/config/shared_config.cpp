/*
 * Holds one mutex for each read or change, so a Snapshot between two setter calls sees only the
 * first change.
 */
#include "config/shared_config.hpp"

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

}  // namespace velto
