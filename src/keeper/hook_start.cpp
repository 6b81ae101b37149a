#include "keeper/hook_start.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keeper/capabilities.hpp"

extern char** environ;

namespace velto {

namespace {

// One line on the hook's standard error, and its end.
[[noreturn]] void HookFailed(const char* what, const char* path, int errnum, int status) {
  const char* reason = std::strerror(errnum);
  const char* const parts[] = {what, path, ": ", reason, "\n"};
  for (const char* part : parts) {
    static_cast<void>(::write(STDERR_FILENO, part, std::strlen(part)));
  }
  ::_exit(status);
}

[[noreturn]] void BecomeHook(const char* path, const char* directory, int stdoutFd, int stderrFd) {
  if (::setpgid(0, 0) != 0 || ::dup2(stdoutFd, STDOUT_FILENO) < 0 || ::dup2(stderrFd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // No capability of the keeper's (the switch to the job's user, the kill of its processes) reaches the hook,
  // and none comes back at its exec, root's included: the bounding set goes where the keeper may drop it.
  if (!DropBoundingSet() || !KeepOnlyCapabilities(0) || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    HookFailed("cannot drop the keeper's capabilities for ", path, errno, 127);
  }
  if (::chdir(directory) != 0) HookFailed("cannot enter the run's directory ", directory, errno, 126);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {const_cast<char*>(path), nullptr};
  ::execve(path, argv, environ);
  HookFailed("cannot run ", path, errno, errno == ENOENT ? 127 : 126);
}

}  // namespace

pid_t StartHook(const char* path, const char* directory, int stdoutFd, int stderrFd) {
  const pid_t hook = ::fork();
  if (hook == 0) BecomeHook(path, directory, stdoutFd, stderrFd);
  return hook;
}

}  // namespace velto
