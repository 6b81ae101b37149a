// The CPU records of the telemetry, one per logical processor, from the processor description file in its
// x86, ARM and POWER forms, with each processor's maximum frequency and core number from /sys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

struct CpuRecord {
  std::int32_t cpu = -1;
  std::string vendorId, family, model;
  std::int32_t stepping = 0;
  std::string physicalId, coreId;
  std::int32_t cores = 1;
  std::string modelName;
  double mhz = 0;
  std::int32_t cacheSize = 0;
  std::optional<std::vector<std::string>> flags;  // nullopt: the file has no flags line
  std::string microcode;
  bool operator==(const CpuRecord&) const = default;
};

// Decodes cpuinfo text, completing each record from /sys. Fails when a processor number, stepping, revision
// or cache size is not a decimal integer.
Result<std::vector<CpuRecord>> ParseCpuInfo(std::string_view cpuinfo);

// Reads the host's file; one that can't be read gives no records. The text is decoded again only when it
// changed; each record is completed from /sys on every call.
Result<std::vector<CpuRecord>> QueryCpuInfo();

// The "cpu" value: a list of records, or null when there are none. The records seldom change from one
// snapshot to the next (a processor's frequency is its published maximum where there is one), so the list
// is encoded once for as long as they stay the same.
Value ToValue(std::vector<CpuRecord> cpus);

}  // namespace velto
