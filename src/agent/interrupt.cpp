#include "agent/interrupt.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"

namespace velto {

namespace {

// The handler writes to it, so it is a plain int, set before the handler is installed; the owner below
// closes it at exit.
int interruptFd = -1;
UniqueFd interruptOwner;

void OnInterrupt(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(interruptFd, &one, sizeof one);
  errno = saved;
}

}  // namespace

InterruptSignal::InterruptSignal() {
  // Without either, Ctrl-C would no longer close the connection: the agent says so and ends.
  interruptOwner = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!interruptOwner) VELTO_FATAL("cannot catch the interrupt: eventfd: {}", std::strerror(errno));
  interruptFd = interruptOwner.Get();
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    VELTO_FATAL("cannot catch the interrupt: sigaction: {}", std::strerror(errno));
  }
}

int InterruptSignal::Fd() const { return interruptFd; }

bool InterruptSignal::Take() {
  std::uint64_t count = 0;
  return ::read(interruptFd, &count, sizeof count) == sizeof count;
}

}  // namespace velto
