// The stop signals, caught from the moment an InterruptSignal exists: SIGINT, the interrupt that stops the
// agent at once, and SIGQUIT, which asks it to stop once its runs have ended. Their handler makes a
// descriptor readable, which the main loop's interrupt task waits for. No other signal is caught: every other
// keeps its default action (SIGTERM ends the agent at once). One per process; when the signals can't be
// caught, the process ends with a fatal log entry.
//
// The thread that makes it, and every thread started from there on, keep the signals blocked; the waiting
// task takes them with DeliverHere. So the handler never breaks into a thread in the middle of its work (a
// thread blocked on a lock, say, in a sanitizer build that runs handlers only between library calls), and
// the signal always reaches a thread that is waiting for it.
#pragma once

#include <optional>

namespace velto {

class InterruptSignal {
 public:
  InterruptSignal();
  int Fd() const;
  // Unblocks the signals on the calling thread, the one that waits for the descriptor.
  void DeliverHere();
  // Takes one waiting signal, SIGINT or SIGQUIT; nothing if none waits.
  std::optional<int> Take();
};

}  // namespace velto
