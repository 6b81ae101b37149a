// What a run's keeper tells the agent through its report pipe, and where the agent finds the keeper. A report
// is a record of fixed size that the keeper writes in one piece, so that it arrives whole or not at all.
#pragma once

#include <cstdint>

namespace velto {

// The keeper's program, which the agent looks for beside its own.
inline constexpr char kKeeperProgram[] = "velto-run-keeper";

// The report pipe is the keeper's descriptor 3; 0, 1 and 2 are the job's.
inline constexpr int kKeeperReportFd = 3;

struct KeeperReport {
  enum Kind : std::int32_t { kStarted = 1, kFailed = 2, kEnded = 3 };
  Kind kind = kStarted;
  // kStarted: the program's process id; kFailed: the errno of the step that failed; kEnded: the program's
  // wait status, as waitpid gives it.
  std::int32_t value = 0;
  // kEnded: the other processes of the run that were still going and that the keeper ended.
  std::int32_t othersEnded = 0;
};

}  // namespace velto
