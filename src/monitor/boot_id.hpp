// The system's boot as the kernel names it (/proc/sys/kernel/random/boot_id, under the HOST_PROC root): the
// host's id when it has no other, and what tells the run journal that a record's process ids are from this
// boot. A host's /proc mounted elsewhere is the same kernel's, so both roots give the same id. Any thread.
#pragma once

#include <string>

namespace velto {

// In lower case, without its line feed; empty when it can't be read.
std::string BootID();

}  // namespace velto
