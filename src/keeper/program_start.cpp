#include "keeper/program_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keeper/capabilities.hpp"

extern char** environ;

namespace velto {

namespace {

// Landlock's ruleset attribute as of its sixth version, which added scopes; older kernels refuse it, and the
// program then runs without the scope.
struct LandlockRuleset {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};
constexpr std::uint64_t kLandlockScopeSignal = 1u << 1;

// Signals from the run's processes reach only processes of the same run: not the keeper, the agent, nor
// another run's job, of the same user or not. The run's own processes inherit the domain; those outside it
// still reach into it. Being in a Landlock domain also keeps the run from tracing any process outside it or
// opening its /proc/PID/mem, whoever's it is, and a job of a user other than root from reading its environ.
void ScopeSignalsToRun() {
  const LandlockRuleset ruleset{0, 0, kLandlockScopeSignal};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0);
  if (fd < 0) return;
  ::syscall(SYS_landlock_restrict_self, fd, 0);
  ::close(static_cast<int>(fd));
}

// The environment the keeper has, with the job user's HOME, USER and LOGNAME in place of its own.
char** JobEnvironment(const JobIdentity& user) {
  std::size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** job = static_cast<char**>(std::calloc(count + 4, sizeof(char*)));
  if (job == nullptr) return nullptr;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char* entry = environ[i];
    if (std::strncmp(entry, "HOME=", 5) != 0 && std::strncmp(entry, "USER=", 5) != 0 &&
        std::strncmp(entry, "LOGNAME=", 8) != 0) {
      job[at++] = environ[i];
    }
  }
  const auto add = [&](const char* name, const char* value) {
    const std::size_t length = std::strlen(name) + std::strlen(value) + 2;
    char* entry = static_cast<char*>(std::malloc(length));
    if (entry == nullptr) return false;
    std::strcpy(entry, name);
    std::strcat(entry, "=");
    std::strcat(entry, value);
    job[at++] = entry;
    return true;
  };
  if (!add("HOME", user.home) || !add("USER", user.name) || !add("LOGNAME", user.name)) return nullptr;
  return job;
}

// The score the kernel's out-of-memory killer ranks processes by, at its highest: a job's process goes before
// the agent and the keepers. Raising it takes no privilege, lowering it again does; a system without it
// runs the job all the same.
void RaiseOutOfMemoryScore() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(::write(fd, "1000", 4));
  ::close(fd);
}

// What the child shares with the keeper, whose memory it runs in until its exec: the launch, and the step that
// failed, should one.
struct ChildStart {
  const ProgramLaunch* launch = nullptr;
  char** environment = nullptr;
  KeeperReport failure{};
  bool failed = false;
};

// The child's report of the step that failed, in the keeper's memory, and its end.
[[noreturn]] void FailStep(ChildStart& start, KeeperReport::Kind step) {
  start.failure = {step, errno};
  start.failed = true;
  ::_exit(127);
}

// The child's way from the keeper's clone to the program. It runs in the keeper's memory, with the keeper
// suspended until the exec or the child's end: it writes no memory but its own stack, start's report and
// errno, and changes its credentials through the system's calls, since the C library's wrappers keep state
// of the process that they would think theirs.
int BecomeProgram(void* argument) {
  ChildStart& start = *static_cast<ChildStart*>(argument);
  const ProgramLaunch& launch = *start.launch;
  const auto fail = [&start](KeeperReport::Kind step) { FailStep(start, step); };
  sigset_t none;
  sigemptyset(&none);
  if (::setpgid(0, 0) != 0 || ::dup2(launch.stdoutFd, STDOUT_FILENO) < 0 ||
      ::dup2(launch.stderrFd, STDERR_FILENO) < 0) {
    fail(KeeperReport::kFailed);
  }
  // Before the switch of user, which may not move a process; before the exec, so that nothing of the job
  // runs outside the run's groups.
  if (launch.cgroup != nullptr && !JoinRunCgroup(*launch.cgroup)) fail(KeeperReport::kFailedCgroup);
  RaiseOutOfMemoryScore();
  // No capability of the keeper's reaches the program, nor any way to gain one, as the job user or as the
  // keeper's own: no_new_privs makes a set-user-id program run as the job's user and a program's file
  // capabilities count for nothing. The one exception is an agent that runs as root with no job user, whose
  // jobs are root's, as it says at its start: they keep root's capabilities, since taking them from a process
  // that owns the system's files would keep nothing from it and break jobs that install software; they too
  // inherit none through the inheritable and ambient sets.
  const JobIdentity* user = launch.user;
  const bool root = user == nullptr && ::geteuid() == 0;
  const KeeperReport::Kind failed = user != nullptr ? KeeperReport::kFailedUser : KeeperReport::kFailed;
  if (!root && !DropBoundingSet()) fail(failed);
  if (user != nullptr &&
      (::syscall(SYS_setgroups, static_cast<std::size_t>(user->groupCount), user->groups) != 0 ||
       ::syscall(SYS_setresgid, user->gid, user->gid, user->gid) != 0 ||
       ::syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0)) {
    fail(failed);
  }
  if (!(root ? ClearInheritedCapabilities() : KeepOnlyCapabilities(0)) ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fail(failed);
  }
  ScopeSignalsToRun();
  // After the switch, so that the job's own rights decide whether it may work there.
  if (::chdir(launch.directory) != 0) fail(KeeperReport::kFailedDirectory);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(KeeperReport::kFailed);
  ::execve(launch.program, launch.argv, start.environment);
  fail(KeeperReport::kFailed);
  return 127;
}

// The child's stack while it runs in the keeper's memory: its steps take a few pages (a cgroup's path at
// most), and only the pages it touches are ever mapped.
alignas(16) char childStack[64 * 1024];

}  // namespace

pid_t StartProgram(const ProgramLaunch& launch, KeeperReport& failure) {
  ChildStart start{&launch, launch.user != nullptr ? JobEnvironment(*launch.user) : environ};
  if (start.environment == nullptr) {
    failure = {KeeperReport::kFailed, errno};
    return -1;
  }
  // The child shares the keeper's memory and the keeper waits until the child's exec or end, as posix_spawn
  // does: no copy of the keeper's pages for a child that replaces them at once, and the step that failed is
  // read from memory rather than a pipe. Every signal is blocked in the keeper, so none reaches the child
  // before it unblocks them for the program. The child's switch of user marks the memory it shares as not to
  // be dumped, which would also keep the keeper's own user (the agent proving its keeper after a restart) out
  // of the keeper's /proc entries: the keeper takes its own setting back once the child has memory of its own.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  const pid_t program =
      ::clone(BecomeProgram, childStack + sizeof childStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int cloneError = errno;
  if (dumpable >= 0) ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
  if (launch.user != nullptr) {
    // The program has its own copy from its exec; the three entries made for it are the last ones.
    std::size_t count = 0;
    while (start.environment[count] != nullptr) ++count;
    for (std::size_t i = count - 3; i < count; ++i) std::free(start.environment[i]);
    std::free(start.environment);
  }
  if (program < 0) {
    failure = {KeeperReport::kFailed, cloneError};
    return -1;
  }
  if (!start.failed) return program;
  while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
  }
  failure = start.failure;
  return -1;
}

}  // namespace velto
