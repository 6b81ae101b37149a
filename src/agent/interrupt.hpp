// The interrupt signal (SIGINT), caught from the moment an InterruptSignal exists: its handler makes a
// descriptor readable, which the main loop's interrupt task waits for. Only SIGINT is caught; every
// other signal keeps its default action. One per process; when the signal can't be caught, the process ends
// with a fatal log entry.
#pragma once

namespace velto {

class InterruptSignal {
 public:
  InterruptSignal();
  int Fd() const;
  // Takes one waiting interrupt; false if there is none.
  bool Take();
};

}  // namespace velto
