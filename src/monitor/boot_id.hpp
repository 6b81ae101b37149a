// The system's boot as the kernel knows it, under the HOST_PROC root: its id (/proc/sys/kernel/random/boot_id),
// the host's id when it has no other and what tells the run journal that a record's process ids are from this
// boot; and its time ("btime" of /proc/stat), from which processes' starts count. A host's /proc mounted
// elsewhere is the same kernel's, so both roots give the same figures. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace velto {

// In lower case, without its line feed; empty when it can't be read.
std::string BootID();

// The kernel's boot, in seconds since the Unix epoch (a container's /proc/stat shows its host's).
Result<std::uint64_t> KernelBootTime();

}  // namespace velto
