#include "monitor/system_info.hpp"

#include <unistd.h>

#include <string>

#include "monitor/cpu_info.hpp"
#include "monitor/cpu_percent.hpp"
#include "monitor/host.hpp"
#include "monitor/load.hpp"
#include "monitor/memory.hpp"

namespace velto {

Map SystemInfo() {
  Map info;
  if (auto host = QueryHost()) {
    info["velto-id"] = host->hostname + ":" + std::to_string(::getpid());
    info["os"] = host->os;
    info["platform"] = host->platform;
    info["platform-version"] = host->platformVersion;
    info["host"] = ToValue(*host);
  }
  if (auto memory = QueryMemory()) info["memory"] = ToValue(*memory);
  if (auto cpus = QueryCpuInfo()) info["cpu"] = ToValue(std::move(*cpus));
  if (auto percent = CpuPercentSinceLastSample()) info["cpu_percentage"] = ListOf(std::move(*percent));
  if (auto load = QueryLoad()) info["load"] = ToValue(*load);
  return info;
}

}  // namespace velto
