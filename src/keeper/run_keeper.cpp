// velto-run-keeper, the keeper of one run of a job, and the run's owner. The agent starts one for each job:
//
//   velto-run-keeper LOG TIMEOUT_MS GRACE_MS BUDGET USER CGROUPS DIRECTORY PROGRAM ARG0 [ARG...]
//
// It makes itself the subreaper of the run, starts PROGRAM (with ARG0 and the ARGs as its arguments) in
// DIRECTORY as the leader of a process group of its own, with its standard output and error on two pipes of the
// keeper's, as USER when one is given (keeper/job_identity.hpp), and says through descriptor 3 whether it
// started. Given a USER, it needs CAP_SETUID and CAP_SETGID for the start, and keeps CAP_KILL alone after it, to
// end the run's processes: the job's user can neither signal the keeper nor read its memory. From then on it needs nobody: it reads the two
// pipes and appends every line to the run's log LOG (keeper/run_log.hpp), ends the run at its time-out, and
// records how the run ended there last. The agent reads the log at its own pace, and may end and start again
// meanwhile: the run does not notice.
//
// Any process that the run starts and that leaves the program's group or session (a daemon, a server started
// with setsid) is re-parented to the keeper when its parent ends, not to init, so every process of the run
// stays a descendant of the keeper, and the keeper ends them all: at a kill (SIGTERM from the agent) or the
// time-out, SIGTERM to every one of them, then, GRACE_MS later, SIGKILL to what is left (at once for a grace
// of 0, or at a second kill); and when the program has ended by itself, SIGKILL to what it left behind. Given
// CGROUPS (keeper/run_cgroup.hpp), the program starts in the run's cgroup and "every one of them" is every
// process in that group: its kill is the group's, which no process escapes by forking and exiting.
//
// A keeper whose agent has gone lingers only as long as its run: until the program ends, the time-out, or the
// log's removal (seen at the run's next output, or at once while that output waits for room), which ends the
// run at once. Meanwhile it holds the run's processes, their two pipes and the log, whose blocks stay within the
// budget: at the budget the job waits on its pipe. Once the run has ended, its last output and its end go to
// the log past the budget, and the keeper ends; a disk that refuses them is tried for a minute.
//
// Given hooks (keeper/hook_start.hpp, named by its environment), it runs the pre-run hook before the program,
// and the program only if the hook succeeds (or is not there): a hook that fails, outlasts its time-out or is
// not a file the agent runs is reported through descriptor 3 with its last line of standard error. It runs
// the post-run hook once every process of the run is gone, whatever ended the run, and records the run's end
// after it; the hook's own failure is a notice in the log. A kill during the post-run hook ends it after the
// grace (SIGTERM to its group, then SIGKILL), a second kill at once. Each hook's output goes to the log as the
// program's does.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keeper/capabilities.hpp"
#include "keeper/cgroup_kill.hpp"
#include "keeper/hook_start.hpp"
#include "keeper/job_identity.hpp"
#include "keeper/keeper_report.hpp"
#include "keeper/line_splitter.hpp"
#include "keeper/log_writer.hpp"
#include "keeper/proc_stat.hpp"
#include "keeper/program_start.hpp"
#include "keeper/run_cgroup.hpp"
#include "keeper/run_processes.hpp"

namespace {

using velto::KeeperReport;
using velto::RunEndCause;
using velto::RunGraceEnd;
using velto::RunLogKind;

void Report(const KeeperReport& report) {
  // A write of a few bytes to a pipe goes whole; an agent that has gone leaves nobody to tell.
  while (::write(velto::kKeeperReportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// One of the program's output pipes and the lines it is cut into.
struct Stream {
  int fd = -1;  // the read end, which does not block; -1 once it reached its end
  RunLogKind kind = RunLogKind::kStdout;
  velto::LineSplitter splitter;
  bool hook = false;  // a hook's: its standard error's last line is kept
};

// The hook that runs now, if one does.
struct Hook {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
  bool timedOut = false;
  bool afterRun = false;  // post-run, which a kill gives the grace
  bool stopping = false;  // SIGTERM has gone to its group, the grace runs
  Stream streams[2];
  char lastError[velto::kHookLineBytes + 1] = {};
  std::size_t lastErrorLength = 0;

  // Ready for the next hook. Its pipes' buffers stay as they are, empty since the last hook's streams finished:
  // clearing them would write 150 KB, pages that a run without hooks never touches.
  void Reset(bool after) {
    pid = -1;
    status = 0;
    ended = timedOut = stopping = false;
    afterRun = after;
    for (Stream& stream : streams) stream.fd = -1;
    lastErrorLength = 0;
  }
};

// The keeper's state: one run, one thread.
struct Keeper {
  pid_t program = -1;
  velto::ProgramEnd end;
  int signals = -1;  // SIGTERM and SIGCHLD
  int timer = -1;    // the time-out, then the grace's end
  long long graceMs = 0;
  RunEndCause cause = RunEndCause::kExited;
  RunGraceEnd grace = RunGraceEnd::kNone;
  bool stopping = false;   // SIGTERM has gone to the run's processes, the grace runs
  bool finished = false;   // every process of the run is gone
  int othersEnded = 0;
  velto::LogWriter log;
  Stream streams[2];
  velto::RunCgroup cgroup;  // the run's cgroup; none when it has no group
  // The hooks' folder (empty: none), each hook's time-out, its timer, and the hook that runs.
  char hooksDir[PATH_MAX] = {};
  long long hookTimeoutMs = 0;
  int hookTimer = -1;
  bool inHook = false;
  Hook hook;
};

Keeper keeper;

void ArmTimer(int timer, long long milliseconds) {
  itimerspec when{};
  // Zero disarms a timer: a time-out of zero or less fires at once instead.
  if (milliseconds <= 0) {
    when.it_value.tv_nsec = 1;
  } else {
    when.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1'000'000;
  }
  ::timerfd_settime(timer, 0, &when, nullptr);
}

void Arm(long long milliseconds) { ArmTimer(keeper.timer, milliseconds); }

// A kill, the time-out and the ends of the hook's processes while a hook runs.
void HandleHookEvents() {
  Hook& hook = keeper.hook;
  signalfd_siginfo event{};
  while (::read(keeper.signals, &event, sizeof event) == sizeof event) {
    if (event.ssi_signo != SIGTERM || hook.ended) continue;
    // Before the run, a kill ends the hook at once, and the run is not started; after it, the hook has the
    // run's grace, and a second kill ends it at once.
    if (hook.afterRun && !hook.stopping && keeper.graceMs > 0) {
      hook.stopping = true;
      ::kill(-hook.pid, SIGTERM);
      Arm(keeper.graceMs);
    } else {
      ::kill(-hook.pid, SIGKILL);
    }
  }
  std::uint64_t expirations = 0;
  // The run's timer, which may still hold the run's time-out: only the grace counts.
  if (::read(keeper.timer, &expirations, sizeof expirations) == sizeof expirations && hook.stopping && !hook.ended) {
    ::kill(-hook.pid, SIGKILL);
  }
  if (::read(keeper.hookTimer, &expirations, sizeof expirations) == sizeof expirations && !hook.ended) {
    hook.timedOut = true;
    ::kill(-hook.pid, SIGKILL);
  }
  // Whatever else ends here (what the hook left, which came to the keeper) is collected too.
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended <= 0) break;
    if (ended == hook.pid) {
      hook.status = status;
      hook.ended = true;
    }
  }
}

// Every process of the run is gone, or was given up on: what is left of the run goes to its log past the
// budget, so that the keeper waits for nobody from here.
void Finished() {
  keeper.finished = true;
  keeper.log.Finishing();
}

// Ends what is left of the run now.
void KillAll() {
  // The group's kill first; the sweep then finds what is left among the keeper's children (nothing, unless a
  // process of the agent's own user moved itself out of the group).
  int ended = keeper.cgroup.Any() ? velto::EndRunCgroup(keeper.cgroup, keeper.program, keeper.end) : 0;
  ended += velto::EndAll(keeper.program, keeper.end);
  keeper.othersEnded = std::max(keeper.othersEnded, ended);
  Finished();
}

// A kill or the time-out: SIGTERM to every process of the run and the grace, or SIGKILL at once without one;
// a second stop during the grace ends the run at once.
void Stop(RunEndCause cause) {
  if (keeper.finished) return;
  if (keeper.stopping) {
    if (cause == RunEndCause::kKilled) {
      keeper.grace = RunGraceEnd::kCutShort;
      KillAll();
    }
    return;
  }
  if (keeper.cause == RunEndCause::kExited) keeper.cause = cause;
  if (keeper.graceMs <= 0) {
    KillAll();
    return;
  }
  keeper.stopping = true;
  // What was going when the run was stopped counts as ended with it, whether SIGTERM or SIGKILL ends it.
  const int signalled = keeper.cgroup.Any() ? velto::SignalCgroup(keeper.cgroup.KillGroup(), SIGTERM)
                                            : velto::SignalDescendants(SIGTERM);
  keeper.othersEnded = std::max(0, signalled - (keeper.end.ended ? 0 : 1));
  Arm(keeper.graceMs);
}

// Handles the signals and the timer that are there now, and a log that has lost its name.
void HandleEvents() {
  if (keeper.inHook) {
    HandleHookEvents();
    return;
  }
  if (keeper.log.Removed() && !keeper.finished) {
    // Nobody can read the run from here, and its log would grow past the budget: the run ends at once.
    if (keeper.cause == RunEndCause::kExited) keeper.cause = RunEndCause::kKilled;
    KillAll();
    return;
  }
  signalfd_siginfo event{};
  while (::read(keeper.signals, &event, sizeof event) == sizeof event) {
    if (event.ssi_signo == SIGTERM) Stop(RunEndCause::kKilled);
  }
  std::uint64_t expirations = 0;
  if (::read(keeper.timer, &expirations, sizeof expirations) == sizeof expirations && !keeper.finished) {
    if (keeper.stopping) {
      keeper.grace = RunGraceEnd::kAfterGrace;
      KillAll();
    } else {
      Stop(RunEndCause::kTimedOut);
    }
  }
  if (keeper.finished) return;
  const bool childrenLeft = velto::CollectEnded(keeper.program, keeper.end);
  if (keeper.stopping && !childrenLeft) {
    // Everything ended after SIGTERM, within the grace.
    keeper.grace = RunGraceEnd::kWithinGrace;
    Finished();
  } else if (keeper.end.ended && !keeper.stopping) {
    KillAll();  // whatever the program left going ends with it
  }
}

// The log's waiter: while the disk or the budget holds the output up, kills and the time-out still work.
void WaitForEvents(int timeoutMs) {
  pollfd events[] = {{keeper.signals, POLLIN, 0}, {keeper.timer, POLLIN, 0}, {keeper.hookTimer, POLLIN, 0}};
  ::poll(events, 3, timeoutMs);
  HandleEvents();
}

// The pre-run hook's lines, held until the log's first record, the run's start, is written; what does not
// fit is dropped, and counted.
struct HeldLines {
  struct Line {
    RunLogKind kind;
    std::uint32_t size;
    std::int64_t timeNs;
  };
  static constexpr std::size_t kBytes = 256 * 1024;
  alignas(Line) char data[kBytes];
  std::size_t used = 0;
  std::uint64_t dropped = 0;

  void Add(RunLogKind kind, std::int64_t timeNs, std::string_view line) {
    const std::size_t need = (sizeof(Line) + line.size() + alignof(Line) - 1) / alignof(Line) * alignof(Line);
    if (kBytes - used < need) {
      dropped += line.size();
      return;
    }
    const Line header{kind, static_cast<std::uint32_t>(line.size()), timeNs};
    std::memcpy(data + used, &header, sizeof header);
    std::memcpy(data + used + sizeof header, line.data(), line.size());
    used += need;
  }
  void WriteTo(velto::LogWriter& log) const {
    for (std::size_t at = 0; at < used;) {
      Line header;
      std::memcpy(&header, data + at, sizeof header);
      log.Append(header.kind, header.timeNs, data + at + sizeof header, header.size);
      at += (sizeof(Line) + header.size + alignof(Line) - 1) / alignof(Line) * alignof(Line);
    }
    if (dropped > 0) {
      char notice[96];
      const int length = std::snprintf(notice, sizeof notice, "pre-run hook: %llu bytes of its output were dropped",
                                       static_cast<unsigned long long>(dropped));
      log.Append(RunLogKind::kNotice, velto::WallNanoseconds(), notice, static_cast<std::size_t>(length));
    }
  }
};

HeldLines preRunLines;

// A line of the program's or a hook's output, to the log; the pre-run hook's wait for the run's start. A
// hook's last line of standard error is kept.
void AppendLine(const Stream& stream, std::int64_t timeNs, std::string_view line) {
  Hook& hook = keeper.hook;
  if (!stream.hook || hook.afterRun) {
    keeper.log.Append(stream.kind, timeNs, line.data(), line.size());
  } else {
    preRunLines.Add(stream.kind, timeNs, line);
  }
  if (stream.hook && stream.kind == RunLogKind::kStderr && !line.empty()) {
    hook.lastErrorLength = std::min<std::size_t>(line.size(), velto::kHookLineBytes);
    std::memcpy(hook.lastError, line.data(), hook.lastErrorLength);
  }
}

// Reads what the stream's pipe holds, up to a read's worth; how many bytes came (0 when none).
std::size_t ReadStream(Stream& stream) {
  if (stream.fd < 0) return 0;
  const ssize_t got = ::read(stream.fd, stream.splitter.ReadPlace(), stream.splitter.ReadRoom());
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  // The time the line was read, which its event carries.
  const std::int64_t now = velto::WallNanoseconds();
  const auto onLine = [&](std::string_view line) { AppendLine(stream, now, line); };
  if (got > 0) {
    stream.splitter.Commit(static_cast<std::size_t>(got), onLine);
    return static_cast<std::size_t>(got);
  }
  // The end of the stream, or a read that fails, which can't be waited out.
  stream.splitter.Finish(onLine);
  ::close(stream.fd);
  stream.fd = -1;
  return 0;
}

// What a hook's run came to.
enum class HookEnd { kSkipped, kSucceeded, kFailed, kTimedOut, kUnfit };

// Runs the hook called name in the hooks' folder, when there is one, to its end, its time-out or, after the
// run, a kill's grace; its output goes to the run's log. A hook that fails leaves its last line of standard
// error (or, unfit, why) in keeper.hook.lastError.
HookEnd RunHook(const char* name, bool afterRun, const char* directory) {
  char path[PATH_MAX];
  struct stat info{};
  if (keeper.hooksDir[0] == '\0' ||
      std::snprintf(path, sizeof path, "%s/%s", keeper.hooksDir, name) >= static_cast<int>(sizeof path) ||
      (::stat(path, &info) != 0 && errno == ENOENT)) {
    return HookEnd::kSkipped;
  }
  Hook& hook = keeper.hook;
  hook.Reset(afterRun);
  // The agent checked the hooks at its start; one put there since is checked as well.
  const char* fault = velto::HookFault(info, ::geteuid());
  if (fault != nullptr) {
    hook.lastErrorLength = std::min<std::size_t>(std::strlen(fault), velto::kHookLineBytes);
    std::memcpy(hook.lastError, fault, hook.lastErrorLength);
    return HookEnd::kUnfit;
  }
  int writeEnds[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
      hook.lastErrorLength = static_cast<std::size_t>(
          std::snprintf(hook.lastError, sizeof hook.lastError, "cannot make its pipes: %s", std::strerror(errno)));
      return HookEnd::kFailed;
    }
    hook.streams[i] = {fds[0], i == 0 ? RunLogKind::kStdout : RunLogKind::kStderr, {}, true};
    writeEnds[i] = fds[1];
  }
  keeper.inHook = true;
  hook.pid = velto::StartHook(path, directory, writeEnds[0], writeEnds[1]);
  const int forkError = errno;
  ::close(writeEnds[0]);
  ::close(writeEnds[1]);
  if (hook.pid < 0) {
    hook.ended = true;
    hook.lastErrorLength = static_cast<std::size_t>(
        std::snprintf(hook.lastError, sizeof hook.lastError, "cannot fork: %s", std::strerror(forkError)));
  }
  ArmTimer(keeper.hookTimer, keeper.hookTimeoutMs);
  while (!hook.ended) {
    pollfd events[5] = {{keeper.signals, POLLIN, 0}, {keeper.timer, POLLIN, 0}, {keeper.hookTimer, POLLIN, 0}};
    nfds_t count = 3;
    for (Stream& stream : hook.streams) {
      if (stream.fd >= 0) events[count++] = {stream.fd, POLLIN, 0};
    }
    if (::poll(events, count, -1) < 0 && errno != EINTR) break;
    HandleHookEvents();
    for (bool more = true; more;) {
      more = false;
      for (Stream& stream : hook.streams) more |= ReadStream(stream) > 0;
      keeper.log.Flush();
    }
  }
  const itimerspec off{};
  ::timerfd_settime(keeper.hookTimer, 0, &off, nullptr);
  // What the hook left in its group ends with it; what its pipes hold is read as far as they held it, should a
  // process that left the group keep one open.
  if (hook.pid > 0) ::kill(-hook.pid, SIGKILL);
  for (Stream& stream : hook.streams) {
    const int held = stream.fd >= 0 ? ::fcntl(stream.fd, F_GETPIPE_SZ) : 0;
    for (std::size_t left = static_cast<std::size_t>(std::max(held, 0)); left > 0;) {
      const std::size_t got = ReadStream(stream);
      if (got == 0) break;
      left -= std::min(left, got);
    }
    if (stream.fd >= 0) {
      stream.splitter.Finish([&](std::string_view line) { AppendLine(stream, velto::WallNanoseconds(), line); });
      ::close(stream.fd);
      stream.fd = -1;
    }
  }
  keeper.log.Flush();
  keeper.inHook = false;
  if (hook.pid < 0) return HookEnd::kFailed;
  if (hook.timedOut) return HookEnd::kTimedOut;
  return WIFEXITED(hook.status) && WEXITSTATUS(hook.status) == 0 ? HookEnd::kSucceeded : HookEnd::kFailed;
}

// The pre-run hook's refusal, through descriptor 3: the report, then the hook's last line of standard error.
void ReportRefusal(HookEnd end) {
  const Hook& hook = keeper.hook;
  const KeeperReport report =
      end == HookEnd::kTimedOut ? KeeperReport{KeeperReport::kHookTimedOut, static_cast<std::int32_t>(std::min<long long>(keeper.hookTimeoutMs, INT32_MAX))}
      : end == HookEnd::kUnfit  ? KeeperReport{KeeperReport::kHookUnfit, 0}
                                : KeeperReport{KeeperReport::kHookEnded, hook.pid < 0 ? 127 << 8 : hook.status};
  // One write, below the pipe's atomic size, so that the agent reads the report and its text at once.
  char message[sizeof report + velto::kHookLineBytes];
  static_assert(sizeof message <= PIPE_BUF);
  std::memcpy(message, &report, sizeof report);
  const std::size_t text = std::min<std::size_t>(hook.lastErrorLength, velto::kHookLineBytes);
  std::memcpy(message + sizeof report, hook.lastError, text);
  // The log too, for an agent that takes the run up should this one have ended meanwhile; past the budget, as a
  // run's end is.
  keeper.log.Finishing();
  keeper.log.Append(RunLogKind::kRefused, velto::WallNanoseconds(), message, sizeof report + text);
  keeper.log.Flush();
  while (::write(velto::kKeeperReportFd, message, sizeof report + text) < 0 && errno == EINTR) {
  }
}

// Runs the post-run hook with how the run ended in its environment; a hook that fails is a notice in the log.
void RunPostRunHook(const char* directory) {
  const int status = keeper.end.status;
  const char* outcome = keeper.cause == RunEndCause::kTimedOut ? "timeout"
                        : keeper.cause == RunEndCause::kKilled ? "killed"
                        : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "success" : "error";
  // As a shell shows it: the exit status, or 128 and the signal that ended the program.
  char exitStatus[16];
  std::snprintf(exitStatus, sizeof exitStatus, "%d", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  ::setenv(velto::kRunOutcomeVariable, outcome, 1);
  ::setenv(velto::kExitStatusVariable, exitStatus, 1);
  const HookEnd end = RunHook("post-run", true, directory);
  if (end == HookEnd::kSkipped || end == HookEnd::kSucceeded) return;
  const Hook& hook = keeper.hook;
  char notice[velto::kHookLineBytes + 128];
  int length = 0;
  if (end == HookEnd::kTimedOut) {
    length = std::snprintf(notice, sizeof notice, "post-run hook: timed out after %lld ms", keeper.hookTimeoutMs);
  } else if (end == HookEnd::kUnfit) {
    length = std::snprintf(notice, sizeof notice, "post-run hook: refused");
  } else if (hook.pid > 0 && WIFSIGNALED(hook.status)) {
    length = std::snprintf(notice, sizeof notice, "post-run hook: ended by signal %d", WTERMSIG(hook.status));
  } else {
    length = std::snprintf(notice, sizeof notice, "post-run hook: exit status %d",
                           hook.pid > 0 ? WEXITSTATUS(hook.status) : 127);
  }
  if (hook.lastErrorLength > 0) {
    length += std::snprintf(notice + length, sizeof notice - static_cast<std::size_t>(length), ": %.*s",
                            static_cast<int>(hook.lastErrorLength), hook.lastError);
  }
  keeper.log.Append(RunLogKind::kNotice, velto::WallNanoseconds(), notice,
                    std::min(static_cast<std::size_t>(length), sizeof notice - 1));
}

// Takes the hooks' folder and time-out from the keeper's environment, and out of it.
bool TakeHookSettings() {
  const char* dir = std::getenv(velto::kHooksDirVariable);
  const char* timeout = std::getenv(velto::kHookTimeoutVariable);
  if (dir != nullptr && std::snprintf(keeper.hooksDir, sizeof keeper.hooksDir, "%s", dir) >= static_cast<int>(sizeof keeper.hooksDir)) {
    return false;
  }
  if (timeout != nullptr) {
    char* end = nullptr;
    keeper.hookTimeoutMs = std::strtoll(timeout, &end, 10);
    if (end == timeout || *end != '\0') return false;
  }
  ::unsetenv(velto::kHooksDirVariable);
  ::unsetenv(velto::kHookTimeoutVariable);
  return true;
}

// Starts the program; its process id, or -1 with why reported. Given a user, the keeper keeps only what ends
// the run's processes from there.
pid_t Start(char** argv, int stdoutFd, int stderrFd) {
  static gid_t groups[NGROUPS_MAX];
  velto::JobIdentity user;
  const bool switching = argv[5][0] != '\0';
  if (switching && !velto::ParseJobIdentity(argv[5], groups, user)) {
    Report({KeeperReport::kFailedUser, EINVAL});
    return -1;
  }
  const velto::ProgramLaunch launch{argv[7], argv[8], argv + velto::kKeeperFixedArguments,
                                    switching ? &user : nullptr, stdoutFd, stderrFd,
                                    keeper.cgroup.Any() ? &keeper.cgroup : nullptr};
  KeeperReport failure{};
  const pid_t program = velto::StartProgram(launch, failure);
  if (program < 0) {
    Report(failure);
  } else if (switching &&
             (!velto::DropBoundingSet() || !velto::KeepOnlyCapabilities(velto::CapabilityBit(CAP_KILL)))) {
    // A keeper that can't drop what it no longer needs runs no job. Its bounding set goes first, while it may
    // still drop it, so that the post-run hook has none either; the keeper itself executes nothing.
    Report({KeeperReport::kFailedUser, errno});
    ::kill(program, SIGKILL);
    while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return program;
}

// The two output pipes, their read ends not blocking; false with errno when they can't be made.
bool MakePipes(int (&writeEnds)[2]) {
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return false;
    keeper.streams[i].fd = fds[0];
    writeEnds[i] = fds[1];
  }
  keeper.streams[0].kind = RunLogKind::kStdout;
  keeper.streams[1].kind = RunLogKind::kStderr;
  return true;
}

velto::RunLogProcess Stamp(pid_t pid) {
  velto::ProcStat stat;
  velto::RunLogProcess process;
  process.pid = pid;
  if (velto::ReadProcStat(pid, stat)) process.start = stat.start;
  return process;
}

bool Number(const char* text, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  long long timeoutMs = 0, budget = 0;
  if (argc <= velto::kKeeperFixedArguments || !Number(argv[2], timeoutMs) || !Number(argv[3], keeper.graceMs) ||
      !Number(argv[4], budget) || keeper.graceMs < 0 || budget < 0 ||
      !velto::ParseRunCgroup(argv[6], keeper.cgroup) || !TakeHookSettings() ||
      ::fcntl(velto::kKeeperReportFd, F_SETFD, FD_CLOEXEC) != 0) {
    static constexpr char kUsage[] = "velto-run-keeper: the agent starts it for each run of a job; it is not run by hand\n";
    static_cast<void>(::write(STDERR_FILENO, kUsage, sizeof kUsage - 1));
    return 2;
  }
  // Every signal waits, so that none ends the keeper by surprise (SIGPIPE, SIGHUP of a closed terminal, the
  // agent's group's signals); SIGTERM and SIGCHLD are read as events.
  sigset_t all, watched;
  sigfillset(&all);
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  int writeEnds[2] = {-1, -1};
  keeper.signals = ::sigprocmask(SIG_SETMASK, &all, nullptr) == 0
                       ? ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK) : -1;
  keeper.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  keeper.hookTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (keeper.signals < 0 || keeper.timer < 0 || keeper.hookTimer < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      !keeper.log.Open(argv[1], static_cast<std::uint64_t>(budget), WaitForEvents) || !MakePipes(writeEnds)) {
    Report({KeeperReport::kFailed, errno});
    return 1;
  }
  // The pre-run hook, outside the run's limits: the program runs only if it succeeds, or is not there.
  if (const HookEnd preRun = RunHook("pre-run", false, argv[7]);
      preRun != HookEnd::kSkipped && preRun != HookEnd::kSucceeded) {
    ReportRefusal(preRun);
    return 1;
  }
  // The time-out counts from here, the run's start.
  Arm(timeoutMs);
  keeper.program = Start(argv, writeEnds[0], writeEnds[1]);
  if (keeper.program < 0) return 1;
  // The agent hears of the start first, and goes on while the keeper writes its proof of the run: an agent
  // that ends in between finds the keeper through its log's lock.
  Report({KeeperReport::kStarted, keeper.program});
  // The agent may end at any time from here; the run does not depend on it.
  ::close(velto::kKeeperReportFd);
  // The pipes' write ends are the run's alone from here, so that they close when its last writer goes.
  ::close(writeEnds[0]);
  ::close(writeEnds[1]);
  // Before any line of the run's output: the log's first record, the proof that a later start reads there.
  const velto::RunLogStarted started{Stamp(::getpid()), Stamp(keeper.program)};
  keeper.log.Append(RunLogKind::kStarted, velto::WallNanoseconds(), &started, sizeof started);
  preRunLines.WriteTo(keeper.log);
  keeper.log.Flush();

  while (!keeper.finished) {
    pollfd events[4] = {{keeper.signals, POLLIN, 0}, {keeper.timer, POLLIN, 0}};
    nfds_t count = 2;
    for (Stream& stream : keeper.streams) {
      if (stream.fd >= 0) events[count++] = {stream.fd, POLLIN, 0};
    }
    if (::poll(events, count, -1) < 0 && errno != EINTR) break;
    HandleEvents();
    for (bool more = true; more && !keeper.finished;) {
      more = false;
      for (Stream& stream : keeper.streams) more |= ReadStream(stream) > 0;
      // A block per round: a fast writer's lines go out in large writes, a slow one's at once.
      keeper.log.Flush();
      if (more || keeper.log.Removed()) HandleEvents();
    }
  }
  // Every process of the run is gone: what the pipes still hold is read to the end, or as far as they held it
  // should a process outside the run keep one open (one that a job handed a pipe to through a socket) and write
  // on, and written past the budget with the end. A log that lost its name takes none of it.
  keeper.log.Finishing();
  if (keeper.log.Removed()) {
    static constexpr char kRemoved[] = "the run's log was removed from its folder; the run was ended";
    keeper.log.Append(RunLogKind::kNotice, velto::WallNanoseconds(), kRemoved, sizeof kRemoved - 1);
  }
  for (Stream& stream : keeper.streams) {
    const int held = stream.fd >= 0 ? ::fcntl(stream.fd, F_GETPIPE_SZ) : 0;
    for (std::size_t left = keeper.log.Removed() ? 0 : static_cast<std::size_t>(std::max(held, 0)); left > 0;) {
      const std::size_t got = ReadStream(stream);
      if (got == 0) break;
      left -= std::min(left, got);
    }
    if (stream.fd >= 0 && !keeper.log.Removed()) {
      stream.splitter.Finish([&](std::string_view line) {
        keeper.log.Append(stream.kind, velto::WallNanoseconds(), line.data(), line.size());
      });
    }
  }
  // Should the keeper's wait have failed before the program was collected, its status is still the run's.
  while (!keeper.end.ended && ::waitpid(keeper.program, &keeper.end.status, 0) < 0 && errno == EINTR) {
  }
  keeper.log.Flush();
  RunPostRunHook(argv[7]);
  velto::RunLogEnded ended;
  ended.waitStatus = keeper.end.status;
  ended.othersEnded = keeper.othersEnded;
  ended.cause = keeper.cause;
  ended.grace = keeper.grace;
  ended.graceMs = keeper.graceMs;
  keeper.log.Append(RunLogKind::kEnded, velto::WallNanoseconds(), &ended, sizeof ended);
  keeper.log.Flush();
  return 0;
}
