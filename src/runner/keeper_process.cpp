#include "runner/keeper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <filesystem>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time_text.hpp"
#include "job/job_user.hpp"
#include "keeper/hook_start.hpp"
#include "keeper/keeper_report.hpp"
#include "keeper/proc_stat.hpp"
#include "keeper/run_log.hpp"
#include "monitor/boot_id.hpp"
#include "runner/run_orphans.hpp"

// The keeper's folder relative to the program's, as the build sets it: beside the program unless told.
#ifndef VELTO_KEEPER_DIR
#define VELTO_KEEPER_DIR ""
#endif

namespace velto {

namespace {

constexpr const char* kSignalNames[] = {
    "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted", "bus error",
    "floating point exception", "killed", "user defined signal 1", "segmentation fault", "user defined signal 2",
    "broken pipe", "alarm clock", "terminated", "stack fault", "child exited", "continued", "stopped (signal)",
    "stopped", "stopped (tty input)", "stopped (tty output)", "urgent I/O condition", "CPU time limit exceeded",
    "file size limit exceeded", "virtual timer expired", "profiling timer expired", "window changed",
    "I/O possible", "power failure", "bad system call"};

// How far past its run's time-out, or past a kill's grace, a keeper may go before the agent ends it: the
// keeper's own end of the run (its sweep, the pipes' last bytes, the end record) on a busy host.
constexpr auto kWatchSlack = std::chrono::seconds(5);

// glibc 2.36 declares its pidfd wrappers without C linkage, so the system calls are made directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process that pidfd holds has ended, waiting up to timeout for it.
bool HasEnded(int pidfd, std::chrono::milliseconds timeout = {}) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

// The keeper in VELTO_KEEPER_DIR of the running program's directory (beside it in a build tree, the package's
// folder of internal programs once installed), wherever the program was started from (a link's target
// counts). The path is made plain (no "..") as the kernel names a running keeper's program. A program replaced
// on disk while it runs (an upgrade) is named with " (deleted)" after it, in the same directory.
const std::string& KeeperPath() {
  static const std::string path = [] {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    const std::string_view program(self, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t slash = program.rfind('/');
    const std::string folder(program.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    return (std::filesystem::path(folder) / VELTO_KEEPER_DIR / kKeeperProgram).lexically_normal().string();
  }();
  return path;
}

namespace {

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

  int Prepare(int reportFd) {
    // A kill that comes before the keeper reads its signals waits for it, rather than ending it unreported.
    sigset_t kill, all;
    sigemptyset(&kill);
    sigaddset(&kill, SIGTERM);
    sigfillset(&all);
    int failed = 0;
    // The keeper writes nothing to them; a pipe of the agent's there would outlive the agent in the keeper.
    for (int fd = 0; fd < 3; ++fd) {
      failed |= ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    failed |= ::posix_spawn_file_actions_adddup2(&actions_, reportFd, kKeeperReportFd);
    failed |= ::posix_spawn_file_actions_addclosefrom_np(&actions_, kKeeperReportFd + 1);
    failed |= ::posix_spawnattr_setsigmask(&attributes_, &kill);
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

// The pre-run hook's refusal as the run's failure shows it: how the hook ended, then the text that came with
// the report (the hook's last line of standard error).
std::string HookRefusal(const KeeperReport& report, std::string_view line) {
  std::string text = "pre-run hook: ";
  if (report.kind == KeeperReport::kHookTimedOut) {
    text += "timed out after " + PauseText(std::chrono::milliseconds(report.value));
  } else if (report.kind == KeeperReport::kHookUnfit) {
    text += "refused";
  } else {
    text += ExitStatus::FromWaitStatus(report.value).Text();
  }
  if (!line.empty()) text += fmt::format(": {}", line);
  return text;
}

// Collects the keeper, blocking: it ends right after its last report, or at SIGKILL.
int WaitForKeeper(int pidfd, siginfo_t& info) {
  int waited;
  do {
    waited = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (waited != 0 && errno == EINTR);
  return waited;
}

}  // namespace

std::optional<ProcessStamp> StampOf(pid_t pid) {
  ProcStat stat;
  // A process that has ended but is not yet collected is no longer the process that was recorded.
  if (!ReadProcStat(pid, stat) || stat.state == 'Z') return std::nullopt;
  return ProcessStamp{pid, stat.start};
}

namespace {

// When the process of stamp started, by the wall clock; nullopt when the system's boot time can't be read.
std::optional<std::chrono::system_clock::time_point> StartedAt(const ProcessStamp& stamp) {
  // A process's start is in clock ticks after the kernel's boot.
  static const Result<std::uint64_t> boot = KernelBootTime();
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  const auto sinceBoot = std::chrono::milliseconds(static_cast<std::int64_t>(stamp.start) * 1000 / ticks);
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(*boot))) + sinceBoot;
}

// Whether the process of stamp started no earlier than notBefore; boot times are whole seconds, hence the slack.
bool StartedSince(const ProcessStamp& stamp, std::chrono::system_clock::time_point notBefore) {
  const auto started = StartedAt(stamp);
  return started && *started + std::chrono::seconds(2) >= notBefore;
}

}  // namespace

bool EndProgramGroup(const ProcessStamp& program, std::chrono::system_clock::time_point notBefore) {
  // A run's program is never init nor the agent itself, leads its own group, and is younger than its run's
  // record; a record that names anything else ends nothing.
  if (program.pid <= 1 || program.pid == ::getpid() || ::getpgid(program.pid) != program.pid ||
      !StartedSince(program, notBefore)) {
    return false;
  }
  // Opened first and checked after: should its id have been given to another process in between, the check
  // fails, and the pidfd names that other process no longer.
  UniqueFd pidfd(PidfdOpen(program.pid));
  if (!pidfd || StampOf(program.pid) != program) return false;
  // A job user's processes are another user's.
  const CapabilitiesInEffect kill(CapabilityBit(CAP_KILL));
  ::kill(-program.pid, SIGKILL);  // its group, which it leads while it lives
  PidfdSignal(pidfd.Get(), SIGKILL);
  return true;
}

void EndLogWriter(const RunLogFile& log) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto writer = log.Writer(); writer; writer = log.Writer()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      VELTO_LOG("Run log: {} is still written by process {}; removed all the same", log.Path(), *writer);
      return;
    }
    // Opened first and checked after: the pidfd names the writer only if it holds the lock still.
    UniqueFd pidfd(PidfdOpen(*writer));
    if (!pidfd || log.Writer() != writer) continue;
    PidfdSignal(pidfd.Get(), SIGTERM);
    HasEnded(pidfd.Get(), std::min(left, std::chrono::milliseconds(100)));
  }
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

ExitStatus ExitStatus::FromWaitStatus(int status) {
  if (WIFEXITED(status)) return {.code = WEXITSTATUS(status)};
  return {.code = -1, .signal = WTERMSIG(status), .coreDumped = WCOREDUMP(status) != 0};
}

KeeperProcess::KeeperProcess(pid_t pid, UniqueFd pidfd, bool child)
    : pid_(pid), pidfd_(std::move(pidfd)), child_(child) {
  // Without its watch the keeper is held as before: by its own time-out alone.
  timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  UniqueFd watch(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ready{.events = EPOLLIN, .data = {}};
  if (timer_ && watch && ::epoll_ctl(watch.Get(), EPOLL_CTL_ADD, pidfd_.Get(), &ready) == 0 &&
      ::epoll_ctl(watch.Get(), EPOLL_CTL_ADD, timer_.Get(), &ready) == 0) {
    watch_ = std::move(watch);
  } else {
    VELTO_LOG("Run keeper {}: the agent can't keep its time-out too: {}", pid_, std::strerror(errno));
  }
}

void KeeperProcess::Arm(std::chrono::steady_clock::time_point at, RunEndCause cause) {
  if (!watch_ || (due_ && *due_ <= at)) return;
  due_ = at;
  dueCause_ = cause;
  // The steady clock is the monotonic one; a time that has passed fires at once, but zero would disarm.
  const auto since = std::max<std::chrono::nanoseconds>(at.time_since_epoch(), std::chrono::nanoseconds(1));
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
  ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void KeeperProcess::Watch(std::chrono::steady_clock::time_point timesOut, std::chrono::milliseconds grace,
                          std::chrono::milliseconds afterEnd) {
  MutexLock lock(mutex_);
  grace_ = grace;
  afterEnd_ = afterEnd;
  Arm(std::max(timesOut, std::chrono::steady_clock::now()) + grace + afterEnd + kWatchSlack,
      RunEndCause::kTimedOut);
}

std::optional<RunEndCause> KeeperProcess::EndedByAgent() const {
  MutexLock lock(mutex_);
  return endedByAgent_;
}

KeeperProcess::~KeeperProcess() {
  if (!child_) return;
  if (HasEnded(pidfd_.Get())) Collect();
}

void KeeperProcess::Collect() {
  MutexLock lock(mutex_);
  if (due_ && !endedByAgent_ && !collected_ && std::chrono::steady_clock::now() >= *due_ && !HasEnded(pidfd_.Get())) {
    // A keeper stopped (SIGSTOP) or hung holds its run no longer.
    PidfdSignal(pidfd_.Get(), SIGKILL);
    endedByAgent_ = dueCause_;
    VELTO_LOG("Run keeper {} let {} pass by {}; the agent ended it", pid_,
              dueCause_ == RunEndCause::kTimedOut ? "the run's time-out and grace" : "the kill's grace",
              DurationText(kWatchSlack));
  }
  if (collected_ || !child_) return;
  KeeperChildren::Instance().Remove(pid_, [&] {
    siginfo_t info{};
    WaitForKeeper(pidfd_.Get(), info);
  });
  collected_ = true;
}

void KeeperProcess::EndLostRun() {
  {
    MutexLock lock(mutex_);
    // One that still goes (its log could not be read on) is ended first.
    if (!collected_) PidfdSignal(pidfd_.Get(), SIGKILL);
  }
  if (child_) {
    Collect();
    const int ended = KeeperChildren::Instance().EndRunOrphans();
    if (ended > 0) VELTO_LOG("Ended {} process{} that the run's keeper left", ended, ended == 1 ? "" : "es");
  } else if (program_ && EndProgramGroup(*program_, notBefore_)) {
    VELTO_LOG("Ended the process group of the run's program, which its keeper left");
  }
}

Status KeeperProcess::Kill() {
  MutexLock lock(mutex_);
  // While the keeper is uncollected, its pidfd names it and nothing else; once it ended, it fails with ESRCH.
  if (collected_ || PidfdSignal(pidfd_.Get(), SIGTERM) != 0) {
    if (collected_ || errno == ESRCH) return Fail("os: process already finished");
    return FailErrno("kill", errno);
  }
  // The keeper ends the run within the grace, or at once at a second kill. The grace of an adopted keeper that
  // was not watched is not known.
  if (due_) {
    Arm(std::chrono::steady_clock::now() + (killed_ ? std::chrono::milliseconds(0) : grace_) + afterEnd_ +
            kWatchSlack,
        RunEndCause::kKilled);
  }
  killed_ = true;
  return {};
}

Result<std::unique_ptr<KeeperProcess>> KeeperProcess::Adopt(const ProcessStamp& keeper,
                                                           const std::optional<ProcessStamp>& program,
                                                           std::chrono::system_clock::time_point notBefore) {
  if (keeper.pid <= 1 || keeper.pid == ::getpid() || !StartedSince(keeper, notBefore)) {
    return Fail(fmt::format("process {} is not a run keeper", keeper.pid));
  }
  UniqueFd pidfd(PidfdOpen(keeper.pid));
  if (!pidfd) return FailErrno("pidfd_open", errno);
  if (StampOf(keeper.pid) != keeper) return Fail("the run keeper has ended");
  // The program it runs: the keeper's, also once an upgrade replaced it on disk. A keeper that holds a
  // capability (CAP_KILL, to end a job user's processes) shows it only to a process that has as much in effect.
  char exe[PATH_MAX];
  ssize_t length = 0;
  {
    const CapabilitiesInEffect reading(kJobUserCapabilities);
    length = ::readlink(fmt::format("/proc/{}/exe", keeper.pid).c_str(), exe, sizeof exe);
  }
  const std::string_view running(exe, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (running != KeeperPath() && running != KeeperPath() + " (deleted)") {
    return Fail(fmt::format("process {} is not a run keeper", keeper.pid));
  }
  std::unique_ptr<KeeperProcess> adopted(new KeeperProcess(keeper.pid, std::move(pidfd), false));
  adopted->program_ = program;
  adopted->notBefore_ = notBefore;
  return adopted;
}

Result<std::unique_ptr<KeeperProcess>> KeeperProcess::Spawn(const std::string& program,
                                                           std::vector<std::string> argv,
                                                           const std::string& workingDirectory,
                                                           const KeeperOrder& order) {
  if (HoldsNul(program) || HoldsNul(workingDirectory) || std::ranges::any_of(argv, HoldsNul) ||
      std::ranges::any_of(order.environment, HoldsNul)) {
    return FailErrno("fork/exec " + program, EINVAL);
  }
  // The keeper enters the working directory with the job's own rights, and names it when it can't.
  std::string executable = program;
  if (program.find('/') == std::string::npos) {
    VELTO_TRY_ASSIGN(executable, LookPath(program));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return FailErrno("pipe", errno);
  UniqueFd reports(fds[0]), reportsWrite(fds[1]);

  SpawnSetup setup;
  if (setup.Prepare(reportsWrite.Get()) != 0) return Fail("fork/exec " + program + ": cannot prepare the child");
  std::vector<std::string> keeperArgs{kKeeperProgram,
                                      order.logPath,
                                      std::to_string(order.timeout.count()),
                                      std::to_string(order.grace.count()),
                                      std::to_string(order.logBudget),
                                      order.user,
                                      order.cgroups,
                                      workingDirectory,
                                      executable};
  keeperArgs.insert(keeperArgs.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  std::vector<char*> args;
  args.reserve(keeperArgs.size() + 1);
  for (std::string& arg : keeperArgs) args.push_back(arg.data());
  args.push_back(nullptr);
  // The keeper's environment, which the program gets: the agent's, with the run's own entries and TMPDIR.
  std::vector<std::string> added = order.environment;
  if (!order.tmpdir.empty()) added.push_back("TMPDIR=" + order.tmpdir);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (order.tmpdir.empty() || !std::string_view(*entry).starts_with("TMPDIR=")) environment.push_back(*entry);
  }
  for (std::string& entry : added) environment.push_back(entry.data());
  environment.push_back(nullptr);

  int failed = 0;
  const pid_t keeper = KeeperChildren::Instance().Add([&] {
    pid_t started = -1;
    failed = ::posix_spawn(&started, KeeperPath().c_str(), setup.Actions(), setup.Attributes(), args.data(),
                           environment.data());
    return failed == 0 ? started : -1;
  });
  if (failed != 0) return FailErrno(fmt::format("fork/exec {}: the run keeper {}", program, KeeperPath()), failed);
  reportsWrite.Reset();
  // Until it is collected, the keeper's id can't be reused, so the pidfd is sure to name it.
  UniqueFd pidfd(PidfdOpen(keeper));
  if (!pidfd) {
    const int errnum = errno;
    ::kill(keeper, SIGKILL);
    KeeperChildren::Instance().Remove(keeper, [&] { ::waitpid(keeper, nullptr, 0); });
    return FailErrno("pidfd_open", errnum);
  }
  std::unique_ptr<KeeperProcess> handle(new KeeperProcess(keeper, std::move(pidfd), true));
  handle->start_ = std::make_unique<Starting>(Starting{std::move(reports), program, workingDirectory});
  return handle;
}

namespace {

// What a keeper's report message (its report, and the text that comes with a refusal) says of the start.
Status StartOutcome(std::string_view message, const std::string& program, const std::string& directory) {
  if (message.size() < sizeof(KeeperReport)) {
    return Fail(fmt::format("fork/exec {}: the run keeper ended without saying whether it started the program",
                            program));
  }
  KeeperReport report;
  std::memcpy(&report, message.data(), sizeof report);
  const std::string_view text = message.substr(sizeof report);
  switch (report.kind) {
    case KeeperReport::kStarted: return {};
    case KeeperReport::kHookEnded:
    case KeeperReport::kHookTimedOut:
    case KeeperReport::kHookUnfit: return Fail(HookRefusal(report, text), Error::Kind::kRefused);
    case KeeperReport::kFailedDirectory: return FailErrno("chdir " + directory, report.value);
    case KeeperReport::kFailedCgroup:
      return FailErrno(fmt::format("fork/exec {}: joining the run's cgroup", program), report.value);
    case KeeperReport::kFailedUser:
      return FailErrno(fmt::format("fork/exec {}: running it as the job user", program), report.value);
    case KeeperReport::kFailed: break;
  }
  return FailErrno("fork/exec " + program, report.value);
}

}  // namespace

Status KeeperProcess::StartReport() {
  if (!start_) return Fail("the run keeper's start was read already");
  const std::unique_ptr<Starting> start = std::move(start_);
  char message[sizeof(KeeperReport) + kHookLineBytes];
  ssize_t got;
  while ((got = ::read(start->reports.Get(), message, sizeof message)) < 0 && errno == EINTR) {
  }
  if (got < 0) return FailErrno(fmt::format("fork/exec {}: read the run keeper's report", start->program), errno);
  return StartOutcome(std::string_view(message, static_cast<std::size_t>(got)), start->program, start->directory);
}

Error RecordedRefusal(std::string_view payload) {
  const Status said = StartOutcome(payload, "", "");
  if (!said && said.error().IsRefused()) return said.error();
  return Error{"pre-run hook: refused", Error::Kind::kRefused};
}

}  // namespace velto
