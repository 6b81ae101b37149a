// KeeperProcess holds the keeper of one run (velto-run-keeper) through a pidfd: the run's owner, which starts the
// job's program, writes its output to the run's log, ends it at its time-out and records its end there, and
// outlives the agent. The agent that started a keeper is its parent and collects it; a later agent re-attaches
// to one that an earlier process left, once it has proved that the process is that run's keeper. Holding the
// keeper through a pidfd means a kill never reaches another process that got the keeper's id meanwhile.
//
// The agent keeps its run's time-out and a kill's end too (Watch): a keeper that lets either pass by more than
// a few seconds (stopped by SIGSTOP, or hung) is ended by the agent, and its run with it (EndLostRun), so that
// no run is owed for ever. Kill, Collect and EndLostRun may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/mutex.hpp"
#include "keeper/run_log.hpp"
#include "runner/run_log_file.hpp"

namespace velto {

// How a program ended.
struct ExitStatus {
  int code = 0;        // the exit status, or -1 when a signal ended the program
  int signal = 0;      // the signal that ended it, or 0
  bool coreDumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)"; empty for success.
  std::string Text() const;
  static ExitStatus FromWaitStatus(int status);
};

// A process as the system knew it: its id, and its start in clock ticks after the system's boot, which a
// later process that is given the same id does not share.
struct ProcessStamp {
  pid_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProcessStamp&) const = default;
};

// The stamp of the process pid now; nullopt once it has ended (or been collected).
std::optional<ProcessStamp> StampOf(pid_t pid);

// Ends the process group that program leads, while program is still the process that was stamped and started
// no earlier than notBefore (the run's record, so that a record can't name an older stranger): what is left of
// a run whose keeper is gone. Whether it was still going.
bool EndProgramGroup(const ProcessStamp& program, std::chrono::system_clock::time_point notBefore);

// What the keeper is given besides the job's program.
struct KeeperOrder {
  std::string logPath;  // the run's log, made already
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds grace{0};
  std::uint64_t logBudget = 0;
  std::string user;  // whom the program runs as (the keeper's USER argument); empty for the agent's own user
  std::string cgroups;  // the run's cgroups (the keeper's CGROUPS argument); empty for none
  std::vector<std::string> environment;  // NAME=VALUE, for the keeper and the run besides the agent's own
  std::string tmpdir;   // the run's scratch folder, its TMPDIR; empty: TMPDIR stays as the agent's
};

class KeeperProcess {
 public:
  KeeperProcess(const KeeperProcess&) = delete;
  KeeperProcess& operator=(const KeeperProcess&) = delete;
  // Collects the keeper if it is this process's child and has ended; a keeper that still runs goes on.
  ~KeeperProcess();

  // Starts program with argv (argv[0] included) in workingDirectory under a keeper of its own, as the leader of
  // a new process group: standard input from the null device, standard output and error into the keeper's
  // pipes, no other descriptor inherited, every signal at its default and none blocked. A program without "/"
  // is looked up in PATH first (not at all when PATH is unset or empty); one with "/" is taken relative to the
  // working directory. Returns once the keeper runs; whether the program runs it says later (StartFd), after
  // the pre-run hook. Fails with the program or the system's reason named; a NUL byte in any of the texts fails
  // as an invalid argument, since the system would cut the text there. The keeper is looked for beside the
  // running program.
  static Result<std::unique_ptr<KeeperProcess>> Spawn(const std::string& program, std::vector<std::string> argv,
                                                      const std::string& workingDirectory, const KeeperOrder& order);

  // The keeper that an earlier process of the agent started, once proved to be it: still the process stamped,
  // started no earlier than notBefore (the run's record), and running the keeper's program. program is the
  // run's program as the keeper recorded it, when it did. An error when it has gone or is another process.
  static Result<std::unique_ptr<KeeperProcess>> Adopt(const ProcessStamp& keeper,
                                                      const std::optional<ProcessStamp>& program,
                                                      std::chrono::system_clock::time_point notBefore);

  // A started keeper's report pipe: readable once the keeper has said whether the program runs, or has ended
  // without saying so. -1 once StartReport has read it.
  int StartFd() const { return start_ ? start_->reports.Get() : -1; }
  // What the keeper said, once StartFd is readable: nothing when the program runs; else why it does not, with
  // the directory, the program or the system's reason named, or the pre-run hook's refusal (IsRefused). A
  // keeper that ended without saying so failed the start. Read once; a keeper that did not start the program
  // ends at once.
  Status StartReport();

  pid_t Pid() const { return pid_; }
  // Readable once the keeper has ended, or once it let the agent's watch pass (Collect then ends it).
  int EndFd() const { return watch_ ? watch_.Get() : pidfd_.Get(); }

  // The agent's watch over the run: its keeper ends it at timesOut, and a kill gives its processes grace;
  // afterEnd is what the keeper may take past the run's end (its post-run hook).
  void Watch(std::chrono::steady_clock::time_point timesOut, std::chrono::milliseconds grace,
             std::chrono::milliseconds afterEnd = {}) VELTO_EXCLUDES(mutex_);

  // The kill command: asks the keeper to stop the run (SIGTERM, the grace, SIGKILL; at once when asked again).
  // Fails with "os: process already finished" once the keeper has ended.
  Status Kill() VELTO_EXCLUDES(mutex_);

  // Collects the keeper once it has ended, when it is this process's child; a keeper that let the agent's
  // watch pass is ended first (SIGKILL).
  void Collect() VELTO_EXCLUDES(mutex_);
  // The run's end was not recorded: ends the keeper, should it still go, and what it left of the run (a child
  // keeper's processes, which came to the agent, run_orphans.hpp; an adopted one's program's group).
  void EndLostRun() VELTO_EXCLUDES(mutex_);
  // Why the agent ended the keeper, when it let its run's time-out (kTimedOut) or a kill's end (kKilled) pass.
  std::optional<RunEndCause> EndedByAgent() const VELTO_EXCLUDES(mutex_);

 private:
  KeeperProcess(pid_t pid, UniqueFd pidfd, bool child);
  // Arms the watch for at, unless it is armed earlier already.
  void Arm(std::chrono::steady_clock::time_point at, RunEndCause cause) VELTO_REQUIRES(mutex_);

  // What a started keeper's report is read with, until it has been.
  struct Starting {
    UniqueFd reports;
    std::string program, directory;
  };

  const pid_t pid_;
  UniqueFd pidfd_;
  std::unique_ptr<Starting> start_;
  const bool child_;  // started by this process, which collects it
  std::optional<ProcessStamp> program_;  // an adopted keeper's program, as it recorded it
  std::chrono::system_clock::time_point notBefore_{};
  UniqueFd timer_;  // the watch's time
  UniqueFd watch_;  // readable when pidfd_ or timer_ is; none when it could not be made
  mutable Mutex mutex_;
  bool collected_ VELTO_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> due_ VELTO_GUARDED_BY(mutex_);  // the watch, when armed
  RunEndCause dueCause_ VELTO_GUARDED_BY(mutex_) = RunEndCause::kTimedOut;
  std::chrono::milliseconds grace_ VELTO_GUARDED_BY(mutex_){0};
  std::chrono::milliseconds afterEnd_ VELTO_GUARDED_BY(mutex_){0};
  bool killed_ VELTO_GUARDED_BY(mutex_) = false;
  std::optional<RunEndCause> endedByAgent_ VELTO_GUARDED_BY(mutex_);
};

// Ends the keeper that still writes log (RunLogFile::Writer), should one: one still ending its run, or one that
// a re-attach could not prove. It is asked to stop (SIGTERM), and again (which ends its run at once), until it
// lets go of the log, for five seconds at most; so that no log goes while its keeper writes it.
void EndLogWriter(const RunLogFile& log);

// The pre-run hook's refusal as a run's log recorded it (RunLogKind::kRefused), as StartReport gives it.
Error RecordedRefusal(std::string_view payload);

// The keeper's program beside the running one.
const std::string& KeeperPath();

// The signal's description as the exit text shows it: "killed", "segmentation fault", "signal 40".
std::string SignalDescription(int signal);

}  // namespace velto
