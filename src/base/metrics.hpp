// The agent's counters for its health and metrics listener: one process-wide set of atomics that the link, the
// runs and the uploads bump where things happen (a relaxed increment each, nothing on a path that waits), and
// that the listener reads when asked. Any thread may touch any of them.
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

// The link's state as the health check tells it.
enum class LinkHealth : int { kConnected, kReconnecting, kStopping };

struct AgentMetrics {
  std::atomic<int> linkHealth{static_cast<int>(LinkHealth::kConnected)};
  std::atomic<std::int64_t> reconnectingSinceMs{0};  // Unix time of the outage's start, while reconnecting
  std::atomic<std::int64_t> lastWriteMs{0};          // Unix time of the last message written to the backend
  std::atomic<std::uint64_t> reconnections{0};
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> heldBytes{0};     // run output held by the link: waiting, or unacknowledged
  std::atomic<std::uint64_t> runLogBytes{0};   // run output in the runs' logs, not yet acknowledged
  std::array<std::atomic<std::uint64_t>, kRunEventNames.size()> runEvents{};
  std::atomic<std::int64_t> runsGoing{0};
  std::array<std::atomic<std::uint64_t>, kRunOutcomeNames.size()> runsEnded{};
  std::atomic<std::uint64_t> outputLines{0};
  std::atomic<std::uint64_t> uploadAttempts{0};
  std::atomic<std::uint64_t> uploadFailures{0};

  // A message written whole to the backend's connection.
  void CountWritten(std::size_t bytes);
  void Count(RunEventKind kind) { runEvents[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed); }
  void Count(RunOutcome outcome) {
    runsEnded[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  }
};

// The process's counters.
AgentMetrics& Metrics();

// Unix time now in milliseconds, as the counters keep times.
std::int64_t UnixMillisecondsNow();

}  // namespace velto
