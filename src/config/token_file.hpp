// The API token read from a file of its own (-api-token-file), so that the token never stands among the
// agent's arguments, which every user of the host may read.
#pragma once

#include <string>

#include "base/error.hpp"

namespace velto {

// The token that the file at path holds: its one line, without the blanks and line ends around it. Reads
// at most a few KiB, so a wrong path (a log, a device) is refused rather than read whole. Fails, with the
// system's words or saying what is wrong with the content, when the file can't be read, holds nothing but
// blanks, holds more than one line or is larger than any token.
Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace velto
