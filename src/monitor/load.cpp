/*
 * Gets the load averages from the first three fields of the loadavg text, or from sysinfo when
 * that text is missing or malformed. Both ways end in the same record of plain decimal averages.
 */
#include "monitor/load.hpp"

#include <sys/sysinfo.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

Result<LoadRecord> ParseLoadAvg(std::string_view loadavg) {
  const auto fields = SplitFields(Trim(loadavg));
  if (fields.size() < 3) return Fail("loadavg: fewer than three figures");
  const auto one = ParseDouble(fields[0]), five = ParseDouble(fields[1]), fifteen = ParseDouble(fields[2]);
  if (!one || !five || !fifteen) return Fail("loadavg: not a number");
  return LoadRecord{*one, *five, *fifteen};
}

Result<LoadRecord> QueryLoad() {
  if (auto loadavg = ReadWholeFile(HostProc("loadavg"))) {
    // A parse error is dropped here on purpose: control falls through to sysinfo.
    if (auto load = ParseLoadAvg(*loadavg)) return load;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return FailErrno("sysinfo", errno);
  // sysinfo gives loads as integers scaled by 65536, so 98304 means 1.5.
  constexpr double kFixedPointOne = 65536.0;
  return LoadRecord{static_cast<double>(info.loads[0]) / kFixedPointOne,
                    static_cast<double>(info.loads[1]) / kFixedPointOne,
                    static_cast<double>(info.loads[2]) / kFixedPointOne};
}

Value ToValue(const LoadRecord& load) {
  return RecordOf({{"load1", load.load1}, {"load5", load.load5}, {"load15", load.load15}});
}

}  // namespace velto
