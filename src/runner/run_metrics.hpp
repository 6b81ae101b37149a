// The runs' counters for the health and metrics listener: one process-wide set of atomics that the runs and
// the output relay bump where things happen (a relaxed increment each, nothing on a path that waits), and that
// the listener reads when asked (the uploads count theirs in upload/upload_metrics.hpp). Any thread may touch
// any of them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velto {

// The run events by type, as the backend receives them.
enum class RunEventKind { kStarted, kFailure, kStdout, kStderr, kSuccess, kError, kTimeout, kCount };
inline constexpr std::array<const char*, static_cast<std::size_t>(RunEventKind::kCount)> kRunEventNames = {
    "process:started", "process:failure", "process:stdout", "process:stderr",
    "process:success", "process:error",   "process:timeout"};

// How runs ended.
enum class RunOutcome { kSuccess, kError, kTimeout, kStartFailed, kAgentEnded, kCount };
inline constexpr std::array<const char*, static_cast<std::size_t>(RunOutcome::kCount)> kRunOutcomeNames = {
    "success", "error", "timeout", "start_failed", "agent_ended"};

// Why jobs were refused before anything of them ran: the agent was stopping (or had its one job), or the disk
// was below its floor.
enum class RunRefusal { kStopping, kDiskFull, kPreRun, kCount };
inline constexpr std::array<const char*, static_cast<std::size_t>(RunRefusal::kCount)> kRunRefusalNames = {
    "stopping", "disk_full", "pre_run"};

struct RunMetrics {
  std::atomic<std::uint64_t> runLogBytes{0};  // run output in the runs' logs, not yet acknowledged
  std::array<std::atomic<std::uint64_t>, kRunEventNames.size()> runEvents{};
  std::atomic<std::int64_t> runsGoing{0};
  std::array<std::atomic<std::uint64_t>, kRunOutcomeNames.size()> runsEnded{};
  std::array<std::atomic<std::uint64_t>, kRunRefusalNames.size()> runsRefused{};
  std::atomic<std::uint64_t> outputLines{0};
  // What the runs with a cgroup took: the processes the out-of-memory killer ended, the CPU time, and each
  // run's peak memory, summed, with how many runs were summed.
  std::atomic<std::uint64_t> oomKills{0};
  std::atomic<std::uint64_t> cpuTimeNs{0};
  std::atomic<std::uint64_t> peakMemoryBytes{0};
  std::atomic<std::uint64_t> peakMemoryRuns{0};

  void Count(RunEventKind kind) { runEvents[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed); }
  void Count(RunRefusal cause) {
    runsRefused[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
  }
  void Count(RunOutcome outcome) {
    runsEnded[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
};

// The process's run counters.
RunMetrics& RunCounters();

}  // namespace velto
