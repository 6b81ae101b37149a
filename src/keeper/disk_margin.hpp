// What the runs leave free of the disk that holds their journal: a twentieth of the file system, 256 MiB at
// most. The keeper's log writer waits below it; the agent refuses a job below it, unless the operator set
// another floor. Header-only: the keeper has the C library alone.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velto {

inline constexpr std::uint64_t kDiskMarginCap = std::uint64_t{256} << 20;

// The margin of a file system of total bytes.
constexpr std::uint64_t DiskMargin(std::uint64_t total) { return std::min(total / 20, kDiskMarginCap); }

}  // namespace velto
