/*
 * Relaxed atomics keep each counter exact but unordered among themselves, so a reader may see a
 * message counted before its bytes.
 */
#include "backend/link_metrics.hpp"

#include <chrono>

namespace velto {

LinkMetrics& LinkCounters() {
  // Built on the first call, which C++ makes thread-safe.
  static LinkMetrics metrics;
  return metrics;
}

void LinkMetrics::CountWritten(std::size_t bytes) {
  messagesSent.fetch_add(1, std::memory_order_relaxed);
  bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  lastWriteMs.store(UnixMillisecondsNow(), std::memory_order_relaxed);
}

std::int64_t UnixMillisecondsNow() {
  // Wall-clock time, which can step backwards.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velto
