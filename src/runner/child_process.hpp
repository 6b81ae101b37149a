// ChildProcess holds one started child of a run, the leader of a process group of its own, through a pidfd,
// so that a kill can never reach another process that happens to get the same id after the child was
// collected. Its end is collected exactly once, by WaitFor, which one thread at a time may call; Kill may be
// called from any thread, also while another thread waits. A child still uncollected when its handle goes is
// killed with its group and collected in place, on the thread that drops the handle.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)"; empty for success.
  std::string Text() const;
};

class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Sends SIGKILL to the child's whole process group: the child and whatever it started that stayed in the
  // group. Fails with "os: process already finished" once the child was collected, since the group's id may
  // then name another group.
  Status Kill();

  // Waits up to timeout (zero or less: not at all) for the child's end and collects it, closing the pidfd.
  // nullopt while it still runs; an error when the system refuses the wait.
  std::optional<Result<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

  // Unless the child was collected: kills its group and collects it, blocking until the system has ended it.
  void KillAndCollect();

 private:
  const pid_t pid_;  // also the id of its process group
  UniqueFd pidfd_;
  // Held while the group is signalled and while the child is collected: the child's id, and with it its
  // group's, stays reserved until then.
  std::mutex collectMutex_;
  bool collected_ = false;  // guarded by collectMutex_
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  UniqueFd stdoutPipe, stderrPipe;  // the read ends
};

// Starts program with argv (argv[0] included) in workingDirectory as the leader of a new process group:
// standard input from /dev/null, standard output and error into two new pipes whose read ends do not block,
// no other descriptor inherited, every signal at its default and none blocked. A program without "/" is
// looked up in PATH first (not at all when PATH is unset or empty); one with "/" is taken relative to the
// working directory. Fails with the directory, the program or the system's reason named; a NUL byte in any
// of the texts fails as an invalid argument, since the system would cut the text there.
Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& workingDirectory);

// The signal's description as the exit text shows it: "killed", "segmentation fault", "signal 40".
std::string SignalDescription(int signal);

}  // namespace velto
