#include "runner/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace velto {

namespace {

constexpr const char* kSignalNames[] = {
    "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
    "floating point exception", "killed", "user defined signal 1", "segmentation fault", "user defined signal 2",
    "broken pipe", "alarm clock", "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
    "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition", "CPU time limit exceeded",
    "file size limit exceeded", "virtual timer expired", "profiling timer expired", "window changed",
    "I/O possible", "power failure", "bad system call"};

// glibc 2.36 declares its pidfd wrappers without C linkage, so the system calls are made directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool IsExecutableFile(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The program as PATH finds it for a name without "/"; an empty element of a PATH that has others means the
// working directory, while an unset or empty PATH finds nothing.
Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = colon == 0 || rest.empty() ? std::string_view(".") : rest.substr(0, colon);
    const std::string candidate = fmt::format("{}/{}", dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
    if (rest.empty()) rest = ".";  // a trailing colon: the working directory comes last
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

struct Pipe {
  UniqueFd read, write;
};

// The read end does not block, for the stream that polls it; the child's write end does.
Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno("pipe", errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int flags = ::fcntl(pipe.read.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.Get(), F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno("fcntl", errno);
  return pipe;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int Prepare(const std::string& workingDirectory, int stdoutFd, int stderrFd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int failed = 0;
    failed |= ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1);
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2);
    failed |= ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    failed |= ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory.c_str());
    failed |= ::posix_spawnattr_setsigmask(&attributes_, &none);
    failed |= ::posix_spawnattr_setsigdefault(&attributes_, &all);
    failed |= ::posix_spawnattr_setpgroup(&attributes_, 0);  // a group of its own, led by the child
    failed |= ::posix_spawnattr_setflags(&attributes_,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    return failed;
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Collects the child, blocking: after its end, or after SIGKILL, the wait is short.
int Collect(int pidfd, siginfo_t& info) {
  int waited;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (waited != 0 && errno == EINTR);
  return waited;
}

}  // namespace

std::string SignalDescription(int signal) {
  if (signal >= 1 && signal <= static_cast<int>(std::size(kSignalNames))) return kSignalNames[signal - 1];
  return "signal " + std::to_string(signal);
}

std::string ExitStatus::Text() const {
  if (signal != 0) return "signal: " + SignalDescription(signal) + (coreDumped ? " (core dumped)" : "");
  if (code != 0) return "exit status " + std::to_string(code);
  return "";
}

ChildProcess::~ChildProcess() { KillAndCollect(); }

void ChildProcess::KillAndCollect() {
  std::lock_guard lock(collectMutex_);
  if (collected_) return;
  ::kill(-pid_, SIGKILL);
  siginfo_t info{};
  Collect(pidfd_.Get(), info);
  collected_ = true;
  pidfd_.Reset();
}

Status ChildProcess::Kill() {
  std::lock_guard lock(collectMutex_);
  if (collected_) return Fail("os: process already finished");
  // While the leader is uncollected, its id, and with it the group's, can name no other process or group.
  if (::kill(-pid_, SIGKILL) != 0) {
    if (errno == ESRCH) return Fail("os: process already finished");
    return FailErrno("kill", errno);
  }
  return {};
}

std::optional<Result<ExitStatus>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (std::lock_guard lock(collectMutex_); collected_) {
    return Result<ExitStatus>(Fail("wait: process already collected"));
  }
  // The pidfd becomes readable when the child ends; poll takes at most an int of milliseconds per call.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd event{pidfd_.Get(), POLLIN, 0};
    const int ready = ::poll(&event, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 3'600'000)));
    if (ready < 0 && errno != EINTR) return Result<ExitStatus>(FailErrno("wait", errno));
    if (ready > 0) break;
    if (left.count() <= 0) return std::nullopt;
  }
  // The child has ended, so the wait returns at once.
  std::lock_guard lock(collectMutex_);
  siginfo_t info{};
  if (Collect(pidfd_.Get(), info) != 0) return Result<ExitStatus>(FailErrno("wait", errno));
  collected_ = true;
  pidfd_.Reset();
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.code = -1;
    status.signal = info.si_status;
    status.coreDumped = info.si_code == CLD_DUMPED;
  }
  return Result<ExitStatus>(status);
}

Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& workingDirectory) {
  if (HoldsNul(program) || HoldsNul(workingDirectory) || std::ranges::any_of(argv, HoldsNul)) {
    return FailErrno("fork/exec " + program, EINVAL);
  }
  // posix_spawn reports a missing directory as a missing program; looking first names the directory.
  struct stat info{};
  if (::stat(workingDirectory.c_str(), &info) != 0) return FailErrno("chdir " + workingDirectory, errno);
  if (!S_ISDIR(info.st_mode)) return FailErrno("chdir " + workingDirectory, ENOTDIR);

  std::string executable = program;
  if (program.find('/') == std::string::npos) {
    VELTO_TRY_ASSIGN(executable, LookPath(program));
  }
  VELTO_TRY_ASSIGN(Pipe out, MakePipe());
  VELTO_TRY_ASSIGN(Pipe err, MakePipe());

  SpawnSetup setup;
  if (setup.Prepare(workingDirectory, out.write.Get(), err.write.Get()) != 0) {
    return Fail("fork/exec " + program + ": cannot prepare the child");
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (const int failed = ::posix_spawn(&pid, executable.c_str(), setup.Actions(), setup.Attributes(), args.data(),
                                       environ);
      failed != 0) {
    return FailErrno("fork/exec " + program, failed);
  }
  // Until it is collected, the child's id can't be reused, so the pidfd is sure to name it.
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    const int errnum = errno;
    ::kill(pid, SIGKILL);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return FailErrno("pidfd_open", errnum);
  }
  return SpawnedChild{std::make_unique<ChildProcess>(pid, std::move(pidfd)), std::move(out.read),
                      std::move(err.read)};
}

}  // namespace velto
