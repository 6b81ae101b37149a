// What a run's keeper tells the agent that started it through its report pipe, and where the agent finds the
// keeper. The pipe says only whether the program started; everything after that goes to the run's log, which
// outlives the agent. A report is a record of fixed size that the keeper writes in one piece, so that it
// arrives whole or not at all.
#pragma once

#include <cstdint>

namespace velto {

// The keeper's program, which the agent looks for beside its own.
inline constexpr char kKeeperProgram[] = "velto-run-keeper";

// The report pipe is the keeper's descriptor 3; 0, 1 and 2 are the null device.
inline constexpr int kKeeperReportFd = 3;

struct KeeperReport {
  // kFailedUser: the switch to the job's user failed; kFailedDirectory: the job could not enter its working
  // directory; kFailedCgroup: the program could not join the run's cgroup; kFailed: any other step, the
  // program's exec included. The pre-run hook refused the run: kHookEnded, it ended with a status other than
  // success; kHookTimedOut, it outlasted its time-out; kHookUnfit, its file is not one the agent runs. After
  // these three the same write carries a text: the hook's last line of standard error, or why its file is
  // unfit.
  enum Kind : std::int32_t {
    kStarted = 1, kFailed = 2, kFailedUser = 3, kFailedDirectory = 4, kFailedCgroup = 5,
    kHookEnded = 6, kHookTimedOut = 7, kHookUnfit = 8
  };
  Kind kind = kStarted;
  // kStarted: the program's process id; kHookEnded: the hook's wait status; kHookTimedOut: its time-out in
  // milliseconds; otherwise the errno of the step that failed.
  std::int32_t value = 0;
};

}  // namespace velto
