// The uploads' counters for the health and metrics listener: process-wide atomics that each upload bumps at
// its attempts (a relaxed increment each), and that the listener reads when asked. Any thread may touch them.
#pragma once

#include <atomic>
#include <cstdint>

namespace velto {

struct UploadMetrics {
  std::atomic<std::uint64_t> attempts{0};
  std::atomic<std::uint64_t> failures{0};  // attempts that got no answer
};

// The process's upload counters.
UploadMetrics& UploadCounters();

}  // namespace velto
