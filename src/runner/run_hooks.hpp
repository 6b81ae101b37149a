// The operator's hooks (-hooks-dir): pre-run and post-run, executables that the keeper of each run runs before
// its program and after its end (keeper/hook_start.hpp). They are checked at the agent's start, so that a
// folder that would let someone other than root or the agent's user put a program there ends the start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/command_line.hpp"

namespace velto {

struct RunHooks {
  std::string directory;
  std::chrono::milliseconds timeout{0};
  std::vector<std::string> present;  // the hooks that are there, by name, for the start's line

  // What the keeper is given in its environment to run them.
  std::vector<std::string> KeeperEnvironment() const;
};

// The hooks of -hooks-dir, none when it is not given; an error, for main to end with status 2, when the folder
// or a hook in it is one that the agent does not run: the folder is not a folder, or a hook (or the folder) is
// owned by neither root nor the agent's user, or its group or others may write it, or a hook is not a regular
// executable file.
Result<std::optional<RunHooks>> TakeRunHooks(const Options& options);

}  // namespace velto
