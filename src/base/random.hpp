// Random texts from the kernel's source (getrandom), which never blocks once the system has booted and keeps
// no state in the calling thread. Any thread may call it.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace velto {

// count random bytes as 2 * count lower-case hexadecimal digits; fails with the system's reason.
Result<std::string> RandomHex(std::size_t count);

}  // namespace velto
