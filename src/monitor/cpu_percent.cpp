/*
 * Turns the kernel's cumulative CPU counters into a busy percentage by comparing two readings.
 * ParseCpuTimes decodes a reading, BusyPercent compares two, and the stored sample carries the
 * earlier one from call to call. TakeCpuSample has to run first, or the first query finds only one
 * reading and reports an error.
 */
#include "monitor/cpu_percent.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

namespace {

std::mutex sampleLock;
std::optional<CpuTimes> sample;  // guarded by sampleLock

std::optional<CpuTimes> ReadCpuTimes() {
  auto stat = ReadWholeFile(HostProc("stat"));
  if (!stat) return std::nullopt;
  return ParseCpuTimes(*stat);
}

double Busy(const CpuTimes& t) { return t.user + t.nice + t.system + t.iowait + t.irq + t.softirq + t.steal; }

}  // namespace

std::optional<CpuTimes> ParseCpuTimes(std::string_view stat) {
  const std::string_view line = stat.substr(0, stat.find('\n'));
  const auto fields = SplitFields(line);
  // Kernels before 2.6.11 lack steal and older ones iowait, irq and softirq too: those count as 0.
  if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
  double figures[8] = {};
  // Columns past the eighth are guest times, which the kernel already counts in user and nice.
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    const auto figure = ParseDouble(fields[i]);
    if (!figure) return std::nullopt;
    figures[i - 1] = *figure;
  }
  return CpuTimes{figures[0], figures[1], figures[2], figures[3], figures[4], figures[5], figures[6], figures[7]};
}

double BusyPercent(const CpuTimes& t1, const CpuTimes& t2) {
  const double busy1 = Busy(t1), busy2 = Busy(t2);
  const double all1 = busy1 + t1.idle, all2 = busy2 + t2.idle;
  // Busy 100 to 150 with idle 900 to 1050 gives 50 / 200 = 25 percent. Counters that stood still
  // or went back stop here, before the division.
  if (busy2 <= busy1) return 0;
  if (all2 <= all1) return 100;
  return std::clamp((busy2 - busy1) / (all2 - all1) * 100, 0.0, 100.0);
}

void TakeCpuSample() {
  auto now = ReadCpuTimes();
  std::lock_guard lock(sampleLock);
  sample = now;
}

Result<std::vector<double>> CpuPercentSinceLastSample() {
  std::optional<CpuTimes> before, now;
  {
    std::lock_guard lock(sampleLock);
    now = ReadCpuTimes();
    // A failed reading is stored too, so the next call has no earlier one.
    before = std::exchange(sample, now);
  }
  if (!before && !now) return std::vector<double>{};
  if (!before || !now) {
    return Fail(fmt::format("cpu times: {} counter lines before, {} now", before ? 1 : 0, now ? 1 : 0));
  }
  return std::vector<double>{BusyPercent(*before, *now)};
}

}  // namespace velto
