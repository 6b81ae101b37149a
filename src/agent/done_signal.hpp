// The done signal that the receive loop raises when it ends, for the main loop to wait for beside its ticks.
#pragma once

#include <chrono>

#include "base/file.hpp"

namespace velto {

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
