// The interrupt signal (SIGINT), caught from the moment an InterruptSignal exists: its handler makes a
// descriptor readable, which the main loop's interrupt task waits for. Only SIGINT is caught; every
// other signal keeps its default action. One per process; when the signal can't be caught, the process ends
// with a fatal log entry.
//
// The thread that makes it, and every thread started from there on, keep the signal blocked; the waiting
// task takes it with DeliverHere. So the handler never breaks into a thread in the middle of its work (a
// thread blocked on a lock, say, in a sanitizer build that runs handlers only between library calls), and
// the signal always reaches a thread that is waiting for it.
#pragma once

namespace velto {

class InterruptSignal {
 public:
  InterruptSignal();
  int Fd() const;
  // Unblocks the signal on the calling thread, the one that waits for the descriptor.
  void DeliverHere();
  // Takes one waiting interrupt; false if there is none.
  bool Take();
};

}  // namespace velto
