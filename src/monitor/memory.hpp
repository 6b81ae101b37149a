// The memory record of the telemetry: byte counts from the kernel's memory information file (huge page
// counts excepted), read fresh on every query.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

struct MemoryRecord {
  std::uint64_t total = 0, available = 0, used = 0;
  double usedPercent = 0;
  std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0, cached = 0,
                writeback = 0, dirty = 0, writebacktmp = 0, shared = 0, slab = 0, sreclaimable = 0,
                sunreclaim = 0, pagetables = 0, swapcached = 0, commitlimit = 0, committedas = 0, hightotal = 0,
                highfree = 0, lowtotal = 0, lowfree = 0, swaptotal = 0, swapfree = 0, mapped = 0,
                vmalloctotal = 0, vmallocused = 0, vmallocchunk = 0, hugepagestotal = 0, hugepagesfree = 0,
                hugepagesize = 0;
};

// Decodes meminfo text; zoneinfo (may be empty) supplies the low watermarks for the estimate of available
// memory on kernels without MemAvailable. Fails when a figure is not a decimal number.
Result<MemoryRecord> ParseMemory(std::string_view meminfo, std::string_view zoneinfo);

// Reads the host's files; a meminfo that can't be read gives a record of zeros.
Result<MemoryRecord> QueryMemory();

Value ToValue(const MemoryRecord& memory);

}  // namespace velto
