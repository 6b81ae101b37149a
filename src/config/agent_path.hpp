// The agent directory: where the program was invoked from, which holds the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto {

// The directory part of the invocation path argv0 (not looked up on the search path, links not resolved),
// made absolute against the working directory and cleaned. Fails only when argv0 is relative and the working
// directory can't be determined.
Result<std::string> GetAgentPath(std::string_view argv0);

}  // namespace velto
