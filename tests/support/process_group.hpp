// The processes of a process group, or of a marked job, as /proc shows them, for tests that check what a kill
// or a run's end left running.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velto::test {

// The processes whose group is group and that have not ended; zombies, which hold nothing but their
// entry, are left out, since whether and when one is collected depends on who adopted it.
std::vector<pid_t> LiveProcessesInGroup(pid_t group);

// Whether pid is a process that has not ended (a zombie has).
bool Live(pid_t pid);

// The children of parent that have not ended.
std::vector<pid_t> LiveChildrenOf(pid_t parent);

// The processes not ended whose command line holds mark, and their children.
std::vector<pid_t> LiveProcessesMarked(const std::string& mark);

// A job that scatters its processes the way test suites do: three shells marked with mark, each with a
// sleep under it; one in the job's own process group, one in a session of its own (setsid), one a daemon
// (a double fork into a session of its own, so that it is nobody's child). The job prints "up" once all
// three are going; then, when exitWhenUp, it exits with status 0 as soon as a file MARK.go exists in dir,
// else it sleeps. Writes its script into dir.
std::string ScatteringJob(const std::filesystem::path& dir, const std::string& mark, bool exitWhenUp);

}  // namespace velto::test

namespace velto::test {

// Ends every run whose keeper works in dir (the agent directory of a test's agent), with everything the run
// holds: a run outlives its agent, so a test that ends its agent ends its runs this way. Waits up to ten
// seconds for the keepers to go.
void EndRunsIn(const std::filesystem::path& dir);

}  // namespace velto::test
