#include "monitor/boot_id.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "monitor/host_files.hpp"

namespace velto {

std::string BootID() {
  const auto id = ReadWholeFile(HostProc("sys/kernel/random/boot_id"));
  return id ? ToLower(Trim(*id)) : std::string();
}

}  // namespace velto
