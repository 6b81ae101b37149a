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

// Blocks or unblocks SIGINT on the calling thread; 0, or the error number.
int ChangeMask(int how) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  return ::pthread_sigmask(how, &interrupt, nullptr);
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
  if (const int failed = ChangeMask(SIG_BLOCK); failed != 0) {
    VELTO_FATAL("cannot catch the interrupt: pthread_sigmask: {}", std::strerror(failed));
  }
}

void InterruptSignal::DeliverHere() {
  if (const int failed = ChangeMask(SIG_UNBLOCK); failed != 0) {
    VELTO_FATAL("cannot catch the interrupt: pthread_sigmask: {}", std::strerror(failed));
  }
}

int InterruptSignal::Fd() const { return interruptFd; }

bool InterruptSignal::Take() {
  std::uint64_t count = 0;
  return ::read(interruptFd, &count, sizeof count) == sizeof count;
}

}  // namespace velto
