// ChildProcess holds one started child of a run through a pidfd, so that a kill can never reach another
// process that happens to get the same id after the child was collected. Its end is collected exactly once,
// by WaitFor; Kill may be called from any thread, also while another thread waits.
#pragma once

#include <sys/types.h>

#include <atomic>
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
  explicit ChildProcess(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never collected is collected by a thread of its own, so that none stays a zombie.
  ~ChildProcess();

  // Sends SIGKILL to the child alone. Fails with "os: process already finished" once it was collected.
  Status Kill();

  // Waits up to timeout (zero or less: not at all) for the child's end and collects it. nullopt while it
  // still runs; an error when the system refuses the wait.
  std::optional<Result<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

 private:
  UniqueFd pidfd_;
  std::mutex waitMutex_;  // one waiter at a time
  std::atomic<bool> collected_{false};
};

struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  UniqueFd stdoutPipe, stderrPipe;  // the read ends
};

// Starts program with argv (argv[0] included) in workingDirectory: standard input from /dev/null, standard
// output and error into two new pipes, no other descriptor inherited, every signal at its default and none
// blocked. A program without "/" is looked up in PATH first; one with "/" is taken relative to the working
// directory. Fails with the directory, the program or the system's reason named.
Result<SpawnedChild> SpawnChild(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& workingDirectory);

// The signal's description as the exit text shows it: "killed", "segmentation fault", "signal 40".
std::string SignalDescription(int signal);

}  // namespace velto
