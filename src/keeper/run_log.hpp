// The run's log: the file in which a run's keeper writes what the run does, and from which the agent, whichever
// process of it runs at the time, sends it to the backend. The keeper only appends; the agent only reads, and
// gives back the blocks of what the backend has taken (holes punched), so the file's offsets never move.
//
// A log is a sequence of records, each a fixed header and a payload of header.size bytes:
//   kStarted  first, once the program runs: the keeper's and the program's ids and stamps (RunLogStarted)
//   kStdout   a line of the program's standard output, or a piece of a long one, without its line end
//   kStderr   the same of its standard error
//   kNotice   a text for the agent's log (the keeper has no log of its own)
//   kEnded    last: how the run ended (RunLogEnded); nothing follows it
// Each record's time is the wall clock when the keeper read it, in nanoseconds since the epoch. A record that
// is not whole yet (the keeper writes in blocks) is read again once more has come.
//
// The log's first block holds kStarted, the proof that a later process of the agent needs of the run's keeper,
// and is never given back: what the backend took is given back from kRunLogProofBytes on. The keeper also holds
// a write lock (fcntl) on the log's first byte while it lives, which tells the agent which process writes it.
#pragma once

#include <cstdint>

namespace velto {

inline constexpr std::uint64_t kRunLogProofBytes = 4096;

// kRefused: the pre-run hook refused the run, which ends there; its payload is the keeper's report with its
// text, as the report pipe carries them (keeper_report.hpp), for an agent that took the run up.
enum class RunLogKind : std::uint8_t { kStarted = 1, kStdout = 2, kStderr = 3, kNotice = 4, kEnded = 5, kRefused = 6 };

struct RunLogHeader {
  std::uint32_t size = 0;  // the payload's bytes
  RunLogKind kind = RunLogKind::kStdout;
  std::uint8_t reserved[3] = {};
  std::int64_t timeNs = 0;
};
static_assert(sizeof(RunLogHeader) == 16);

// A process as the system knew it: its id, and its start in clock ticks after the boot (the 22nd field of
// /proc/PID/stat), which a later process given the same id does not share.
struct RunLogProcess {
  std::int32_t pid = 0;
  std::int32_t reserved = 0;
  std::uint64_t start = 0;
};

struct RunLogStarted {
  RunLogProcess keeper;
  RunLogProcess program;  // also the leader of the run's process group
};

// Why the run ended.
enum class RunEndCause : std::uint8_t {
  kExited = 0,    // the program ended by itself
  kKilled = 1,    // the agent's kill
  kTimedOut = 2,  // the run's time-out
};

// How a stopped run (killed or timed out) took its end.
enum class RunGraceEnd : std::uint8_t {
  kNone = 0,         // not stopped, or stopped with no grace: SIGKILL at once
  kWithinGrace = 1,  // every process ended after SIGTERM, within the grace
  kAfterGrace = 2,   // what was left at the grace's end was killed
  kCutShort = 3,     // a second kill during the grace killed what was left
};

struct RunLogEnded {
  std::int32_t waitStatus = 0;   // the program's, as waitpid gives it
  std::int32_t othersEnded = 0;  // the run's other processes that were still going and were ended
  RunEndCause cause = RunEndCause::kExited;
  RunGraceEnd grace = RunGraceEnd::kNone;
  std::uint8_t reserved[2] = {};
  std::int64_t graceMs = 0;  // the grace the run had
};

// The keeper's arguments: velto-run-keeper LOG TIMEOUT_MS GRACE_MS BUDGET USER CGROUPS DIRECTORY PROGRAM ARG0
// [ARG...]. LOG is the run's log, which the agent has made; its folder holds the other runs' logs, whose blocks
// together with this one's may take at most BUDGET bytes. The program is ended TIMEOUT_MS after the keeper's
// start. USER is whom the program runs as (keeper/job_identity.hpp), empty for the keeper's own user. CGROUPS
// are the run's cgroups (keeper/run_cgroup.hpp), empty for none.
inline constexpr int kKeeperFixedArguments = 9;

}  // namespace velto
