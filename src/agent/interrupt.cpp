#include "agent/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/file.hpp"
#include "base/log.hpp"

namespace velto {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGQUIT};

// A pipe: the handler writes each signal's number as one byte to its write end, the task reads them from
// its read end. The handler's end is a plain int, set before the handler is installed; the owners below
// close both at exit.
int signalWriteFd = -1, signalReadFd = -1;
UniqueFd readOwner, writeOwner;

void OnStopSignal(int signal) {
  const int saved = errno;
  const auto number = static_cast<std::uint8_t>(signal);
  // A full pipe already holds signals enough to act on.
  [[maybe_unused]] const ssize_t written = ::write(signalWriteFd, &number, 1);
  errno = saved;
}

// Blocks or unblocks the stop signals on the calling thread; 0, or the error number.
int ChangeMask(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kStopSignals) sigaddset(&signals, signal);
  return ::pthread_sigmask(how, &signals, nullptr);
}

}  // namespace

InterruptSignal::InterruptSignal() {
  // Without either, Ctrl-C would no longer close the connection: the agent says so and ends.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    VELTO_FATAL("cannot catch the interrupt: pipe: {}", std::strerror(errno));
  }
  readOwner = UniqueFd(ends[0]);
  writeOwner = UniqueFd(ends[1]);
  signalReadFd = ends[0];
  signalWriteFd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kStopSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      VELTO_FATAL("cannot catch the interrupt: sigaction: {}", std::strerror(errno));
    }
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

int InterruptSignal::Fd() const { return signalReadFd; }

std::optional<int> InterruptSignal::Take() {
  std::uint8_t number = 0;
  if (::read(signalReadFd, &number, 1) != 1) return std::nullopt;
  return number;
}

}  // namespace velto
