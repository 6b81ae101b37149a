// The host record of the telemetry: who the host is, what it runs, since when, and under which
// virtualisation. The names, the process count and the distribution follow the host on every query (the
// distribution is read again when one of its release files changed); the virtualisation, the boot time and
// the host id can't change without a reboot and are read once per process.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

struct HostRecord {
  std::string hostname;
  std::uint64_t uptime = 0;    // seconds since boot
  std::uint64_t bootTime = 0;  // seconds since the Unix epoch
  std::uint64_t procs = 0;
  std::string os = "linux";
  std::string platform, platformFamily, platformVersion;
  std::string kernelVersion, kernelArch;
  std::string virtualizationSystem, virtualizationRole;
  std::string hostid;
};

// Fails as a whole when any of its figures can't be read.
Result<HostRecord> QueryHost();

Value ToValue(const HostRecord& host);

}  // namespace velto
