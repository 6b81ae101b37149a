#include "runner/disk_floor.hpp"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "keeper/disk_margin.hpp"

namespace velto {

Status CheckFreeDisk(const std::string& folder, std::optional<std::uint64_t> floor) {
  struct statvfs disk{};
  if (::statvfs(folder.c_str(), &disk) != 0) {
    VELTO_LOG("The free disk of {} can't be read ({}): the job runs all the same", folder, std::strerror(errno));
    return {};
  }
  const std::uint64_t free = std::uint64_t{disk.f_bavail} * disk.f_frsize;
  const std::uint64_t needed = floor ? *floor : DiskMargin(std::uint64_t{disk.f_blocks} * disk.f_frsize);
  if (free < needed) return Fail(fmt::format("not enough free disk: {} free, at least {} needed", free, needed));
  return {};
}

}  // namespace velto
