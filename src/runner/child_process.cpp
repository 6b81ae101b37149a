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
#include <charconv>
#include <cstdlib>
#include <climits>

#include "base/file.hpp"
#include "keeper/keeper_report.hpp"

namespace velto {

namespace {

constexpr const char* kSignalNames[] = {
    "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
    "floating point exception", "killed", "user defined signal 1", "segmentation fault", "user defined signal 2",
    "broken pipe", "alarm clock", "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
    "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition", "CPU time limit exceeded",
    "file size limit exceeded", "virtual timer expired", "profiling timer expired", "window changed",
    "I/O possible", "power failure", "bad system call"};

// How long the keeper may take to start the program, and to end the run when asked as its handle goes.
constexpr std::chrono::seconds kKeeperBound{10};

// glibc 2.36 declares its pidfd wrappers without C linkage, so the system calls are made directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The keeper beside the running program, wherever that was started from (a link's target counts). A program
// replaced on disk while it runs (an upgrade) is named with " (deleted)" after it, in the same directory.
const std::string& KeeperPath() {
  static const std::string path = [] {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    const std::string_view program(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t slash = program.rfind('/');
    return std::string(program.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + kKeeperProgram;
  }();
  return path;
}

// Waits up to timeout for fd to be readable or closed; false when the time ran out.
bool AwaitReadable(int fd, std::chrono::milliseconds timeout) {
  // poll takes at most an int of milliseconds per call.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd event{fd, POLLIN, 0};
    const int ready = ::poll(&event, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 3'600'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read that follows tells what is wrong
    if (left.count() <= 0) return false;
  }
}

// The keeper's next report; an error when it ended without one.
Result<KeeperReport> ReadReport(int reports) {
  KeeperReport report;
  ssize_t got;
  while ((got = ::read(reports, &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (got < 0) return FailErrno("read the run keeper's report", errno);
  if (got != sizeof report) return Fail("the run keeper ended without a report");
  return report;
}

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

  int Prepare(int stdoutFd, int stderrFd, int reportFd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int failed = 0;
    failed |= ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1);
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2);
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, reportFd, kKeeperReportFd);
    failed |= ::posix_spawn_file_actions_addclosefrom_np(&actions_, kKeeperReportFd + 1);
    failed |= ::posix_spawnattr_setsigmask(&attributes_, &none);
    failed |= ::posix_spawnattr_setsigdefault(&attributes_, &all);
    // A group of its own, so that a signal to the agent's group (Ctrl-C in a terminal) does not reach the run.
    failed |= ::posix_spawnattr_setpgroup(&attributes_, 0);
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

// Collects the keeper, blocking: it ends right after its last report, or at SIGKILL.
int Collect(int pidfd, siginfo_t& info) {
  int waited;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (waited != 0 && errno == EINTR);
  return waited;
}

}  // namespace

std::optional<ProcessStamp> StampOf(pid_t pid) {
  auto stat = ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "PID (NAME) STATE PPID ...": the start is the 22nd field, the 20th after the name, which may hold any
  // byte; a process that has ended but is not yet collected is no longer the process that was recorded.
  std::string_view rest(*stat);
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos || close + 2 >= rest.size() || rest[close + 2] == 'Z') return std::nullopt;
  rest.remove_prefix(close + 2);
  for (int field = 0; field < 19; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  std::uint64_t start = 0;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), start).ec != std::errc()) return std::nullopt;
  return ProcessStamp{pid, start};
}

bool EndRunLeftBehind(const ProcessStamp& keeper, const ProcessStamp& program) {
  // Each is opened first and checked after: should its id have been given to another process in between,
  // the check fails, and the pidfd names that other process no longer.
  const auto open = [](const ProcessStamp& stamp) {
    UniqueFd pidfd(PidfdOpen(stamp.pid));
    if (pidfd && StampOf(stamp.pid) != stamp) pidfd.Reset();
    return pidfd;
  };
  bool found = false;
  if (const UniqueFd pidfd = open(keeper)) {
    found = true;
    PidfdSignal(pidfd.Get(), SIGTERM);
    if (!AwaitReadable(pidfd.Get(), kKeeperBound)) PidfdSignal(pidfd.Get(), SIGKILL);
  }
  if (const UniqueFd pidfd = open(program)) {
    found = true;
    ::kill(-program.pid, SIGKILL);  // its group, which it leads while it lives
    PidfdSignal(pidfd.Get(), SIGKILL);
  }
  return found;
}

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

void ChildProcess::CollectKeeper() {
  siginfo_t info{};
  Collect(keeperPidfd_.Get(), info);
  collected_ = true;
  keeperPidfd_.Reset();
  reports_.Reset();
}

void ChildProcess::KillAndCollect() {
  std::lock_guard lock(collectMutex_);
  if (collected_) return;
  PidfdSignal(keeperPidfd_.Get(), SIGTERM);
  // The keeper ends once the run has; one that does not is killed, and the program with it.
  if (!AwaitReadable(keeperPidfd_.Get(), kKeeperBound)) PidfdSignal(keeperPidfd_.Get(), SIGKILL);
  CollectKeeper();
}

Status ChildProcess::Kill() {
  std::lock_guard lock(collectMutex_);
  if (collected_) return Fail("os: process already finished");
  // While the keeper is uncollected, its pidfd names it and nothing else.
  if (PidfdSignal(keeperPidfd_.Get(), SIGTERM) != 0) {
    if (errno == ESRCH) return Fail("os: process already finished");
    return FailErrno("kill", errno);
  }
  return {};
}

std::optional<Result<ExitStatus>> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (std::lock_guard lock(collectMutex_); collected_) {
    return Result<ExitStatus>(Fail("wait: process already collected"));
  }
  // The report pipe becomes readable with the keeper's report, or closed should the keeper end without one.
  if (!AwaitReadable(reports_.Get(), timeout)) return std::nullopt;
  std::lock_guard lock(collectMutex_);
  auto report = ReadReport(reports_.Get());
  // The keeper ends right after its report.
  CollectKeeper();
  if (!report) return Result<ExitStatus>(Fail("wait: " + report.error().text));
  ExitStatus status;
  status.othersEnded = report->othersEnded;
  if (WIFEXITED(report->value)) {
    status.code = WEXITSTATUS(report->value);
  } else {
    status.code = -1;
    status.signal = WTERMSIG(report->value);
    status.coreDumped = WCOREDUMP(report->value);
  }
  return Result<ExitStatus>(status);
}

Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& workingDirectory) {
  if (HoldsNul(program) || HoldsNul(workingDirectory) || std::ranges::any_of(argv, HoldsNul)) {
    return FailErrno("fork/exec " + program, EINVAL);
  }
  // A missing directory would show as the program's failure; looking first names the directory.
  struct stat info{};
  if (::stat(workingDirectory.c_str(), &info) != 0) return FailErrno("chdir " + workingDirectory, errno);
  if (!S_ISDIR(info.st_mode)) return FailErrno("chdir " + workingDirectory, ENOTDIR);

  std::string executable = program;
  if (program.find('/') == std::string::npos) {
    VELTO_TRY_ASSIGN(executable, LookPath(program));
  }
  VELTO_TRY_ASSIGN(Pipe out, MakePipe());
  VELTO_TRY_ASSIGN(Pipe err, MakePipe());
  VELTO_TRY_ASSIGN(Pipe reports, MakePipe());

  SpawnSetup setup;
  if (setup.Prepare(out.write.Get(), err.write.Get(), reports.write.Get()) != 0) {
    return Fail("fork/exec " + program + ": cannot prepare the child");
  }
  std::vector<std::string> keeperArgs{kKeeperProgram, workingDirectory, executable};
  keeperArgs.insert(keeperArgs.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  args.reserve(keeperArgs.size() + 1);
  for (std::string& arg : keeperArgs) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_t keeper = -1;
  if (const int failed = ::posix_spawn(&keeper, KeeperPath().c_str(), setup.Actions(), setup.Attributes(),
                                       args.data(), environ);
      failed != 0) {
    return FailErrno(fmt::format("fork/exec {}: the run keeper {}", program, KeeperPath()), failed);
  }
  reports.write.Reset();
  // Until it is collected, the keeper's id can't be reused, so the pidfd is sure to name it.
  UniqueFd pidfd(PidfdOpen(keeper));
  if (!pidfd) {
    const int errnum = errno;
    ::kill(keeper, SIGKILL);
    ::waitpid(keeper, nullptr, 0);
    return FailErrno("pidfd_open", errnum);
  }
  // Its handle ends and collects the keeper on every path from here.
  auto child = std::make_unique<ChildProcess>(keeper, std::move(pidfd), std::move(reports.read));
  const int reportFd = child->reports_.Get();
  if (!AwaitReadable(reportFd, kKeeperBound)) {
    return Fail(fmt::format("fork/exec {}: the run keeper did not start it within {} s", program,
                            kKeeperBound.count()));
  }
  VELTO_TRY_ASSIGN(const KeeperReport report, ReadReport(reportFd));
  if (report.kind == KeeperReport::kFailed) return FailErrno("fork/exec " + program, report.value);
  if (report.kind != KeeperReport::kStarted) return Fail("fork/exec " + program + ": the run keeper did not start it");
  child->program_ = report.value;
  return SpawnedChild{std::move(child), std::move(out.read), std::move(err.read)};
}

}  // namespace velto
