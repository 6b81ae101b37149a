#include "monitor/boot_id.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

std::string BootID() {
  const auto id = ReadWholeFile(HostProc("sys/kernel/random/boot_id"));
  return id ? ToLower(Trim(*id)) : std::string();
}

Result<std::uint64_t> KernelBootTime() {
  auto stat = ReadWholeFile(HostProc("stat"));
  if (!stat) return std::unexpected(stat.error());
  for (std::string_view line : SplitLines(*stat)) {
    const auto fields = SplitFields(line);
    if (fields.size() == 2 && fields[0] == "btime") {
      if (auto btime = ParseUint64(fields[1])) return *btime;
    }
  }
  return Fail("boot time: no btime in " + HostProc("stat"));
}

}  // namespace velto
