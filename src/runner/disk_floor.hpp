// The disk floor: a job is refused, before anything of its run is made, while the file system that holds the
// run journal (and with it the runs' logs) has less free than the floor, rather than fail half-way once its
// output fills the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velto {

// Whether folder's file system has at least floor bytes free (those a process without privileges may take),
// or, with no floor given, the runs' logs' margin: a twentieth of the file system, 256 MiB at most. Otherwise
// the error "not enough free disk: N free, at least M needed", in bytes. A file system that can't be asked is
// let pass, logged.
Status CheckFreeDisk(const std::string& folder, std::optional<std::uint64_t> floor);

}  // namespace velto
