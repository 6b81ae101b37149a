// The link's counters for the health and metrics listener: one process-wide set of atomics that the link bumps
// where things happen (a relaxed increment each, nothing on a path that waits), and that the listener reads
// when asked. Any thread may touch any of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velto {

// The link's state as the health check tells it.
enum class LinkHealth : int { kConnected, kReconnecting, kStopping };

struct LinkMetrics {
  std::atomic<int> linkHealth{static_cast<int>(LinkHealth::kConnected)};
  std::atomic<std::int64_t> reconnectingSinceMs{0};  // Unix time of the outage's start, while reconnecting
  std::atomic<std::int64_t> lastWriteMs{0};          // Unix time of the last message written to the backend
  std::atomic<std::uint64_t> reconnections{0};
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> heldBytes{0};  // run output held by the link: waiting, or unacknowledged

  // A message written whole to the backend's connection.
  void CountWritten(std::size_t bytes);
};

// The process's link counters.
LinkMetrics& LinkCounters();

// Unix time now in milliseconds, as the counters keep times.
std::int64_t UnixMillisecondsNow();

}  // namespace velto
