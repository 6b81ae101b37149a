#include "agent/done_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace velto {

DoneSignal::DoneSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Made once at start, before any job: without it the main loop could never learn that the receive loop
  // ended.
  if (!fd_) VELTO_FATAL("cannot wait for the receive loop: eventfd: {}", std::strerror(errno));
}

void DoneSignal::Raise() {
  // The counter only grows and is never read, so the descriptor stays readable.
  Poke(fd_.Get());
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  pollfd event{fd_.Get(), POLLIN, 0};
  return ::poll(&event, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace velto
