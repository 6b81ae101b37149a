#include "agent/interrupt.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto {

namespace {

int interruptFd = -1;  // written by the handler, so a plain int set before the handler is installed

void OnInterrupt(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(interruptFd, &one, sizeof one);
  errno = saved;
}

}  // namespace

InterruptSignal::InterruptSignal() {
  interruptFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

int InterruptSignal::Fd() const { return interruptFd; }

bool InterruptSignal::Take() {
  std::uint64_t count = 0;
  return ::read(interruptFd, &count, sizeof count) == sizeof count;
}

}  // namespace velto
