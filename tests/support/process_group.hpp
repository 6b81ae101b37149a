// The processes of a process group as /proc shows them, for tests that check what a kill left running.
#pragma once

#include <sys/types.h>

#include <vector>

namespace velto::test {

// The processes whose group is group and that have not ended; zombies, which hold nothing but their
// entry, are left out, since whether and when one is collected depends on who adopted it.
std::vector<pid_t> LiveProcessesInGroup(pid_t group);

}  // namespace velto::test
