// ChildProcess holds one started run of a job: its keeper (velto-run-keeper, the agent's child, through a
// pidfd) and, under the keeper, the job's program, which leads a process group of its own. The keeper is the
// subreaper of the run, so every process that the run starts stays its descendant, whatever group or session
// it moves to, and it ends them all at a kill and when the program has ended by itself; it reports the
// program's end through a pipe. Holding the keeper through a pidfd means a kill never reaches another process
// that got the keeper's id after it was collected. The end is collected exactly once, by WaitFor, which one
// thread at a time may call; Kill may be called from any thread, also while another thread waits. A run still
// uncollected when its handle goes is ended and collected in place, on the thread that drops the handle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"

namespace velto {

// How a child ended.
struct ExitStatus {
  int code = 0;        // the exit status, or -1 when a signal ended the child
  int signal = 0;      // the signal that ended it, or 0
  bool coreDumped = false;
  int othersEnded = 0;  // the run's other processes that were still going at its end, and were ended

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)"; empty for success.
  std::string Text() const;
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

// Ends what is left of a run that an earlier process of the agent started: its keeper, which ends every
// process of the run, and, should the keeper be gone, the program's process group; each only while it is
// still the process that was stamped. Whether anything of the run was still going.
bool EndRunLeftBehind(const ProcessStamp& keeper, const ProcessStamp& program);

struct SpawnedChild;

class ChildProcess {
 public:
  ChildProcess(pid_t keeper, UniqueFd keeperPidfd, UniqueFd reports)
      : keeper_(keeper), keeperPidfd_(std::move(keeperPidfd)), reports_(std::move(reports)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t KeeperPid() const { return keeper_; }
  pid_t ProgramPid() const { return program_; }  // also its process group's id

  // Asks the keeper to end every process of the run, the program included, with SIGKILL. Fails with
  // "os: process already finished" once the run was collected.
  Status Kill();

  // Waits up to timeout (zero or less: not at all) for the program's end, which the keeper reports once it
  // has also ended the run's other processes, and collects the keeper. nullopt while the program still runs;
  // an error when the keeper ended without a report or the system refuses the wait.
  std::optional<Result<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

  // Unless the run was collected: has the keeper end it and collects the keeper, which is killed itself
  // should it not end within a few seconds.
  void KillAndCollect();

 private:
  // SpawnChild awaits the keeper's first report through the handle, which ends the keeper on every path.
  friend Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                         const std::string& workingDirectory);

  // Collects the keeper, which has ended or is about to. Under collectMutex_.
  void CollectKeeper();

  const pid_t keeper_;
  pid_t program_ = 0;  // set once, by SpawnChild
  UniqueFd keeperPidfd_;
  UniqueFd reports_;  // the read end of the keeper's report pipe
  // Held while the keeper is signalled and while it is collected: its pidfd stays open until then.
  std::mutex collectMutex_;
  bool collected_ = false;  // guarded by collectMutex_
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  UniqueFd stdoutPipe, stderrPipe;  // the read ends
};

// Starts program with argv (argv[0] included) in workingDirectory, under a keeper of its own, as the leader of
// a new process group: standard input from /dev/null, standard output and error into two new pipes whose
// read ends do not block, no other descriptor inherited, every signal at its default and none blocked. A
// program without "/" is looked up in PATH first (not at all when PATH is unset or empty); one with "/" is
// taken relative to the working directory. Returns once the program has been executed. Fails with the
// directory, the program or the system's reason named; a NUL byte in any of the texts fails as an invalid
// argument, since the system would cut the text there. The keeper is looked for beside the running program.
Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& workingDirectory);

// The signal's description as the exit text shows it: "killed", "segmentation fault", "signal 40".
std::string SignalDescription(int signal);

}  // namespace velto
