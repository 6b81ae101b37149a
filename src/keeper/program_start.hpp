// How the keeper starts its run's program: a child of its own, the leader of a new process group, its standard
// output and error on the keeper's pipes, no signal blocked, in the run's cgroup when it has one, the first the
// kernel's out-of-memory killer picks (the agent and the keepers keep their own score); as the job's user
// when one is given, with that user's groups, HOME, USER and LOGNAME; with no capability (but a root agent's
// job with no job user, which is root's), no way to gain privileges (a set-user-id program runs as the job's
// user too) and, where the kernel can, signals only for the processes of its own run and no reach into any
// other's memory; then in its working directory, the program itself. The C library alone.
#pragma once

#include <sys/types.h>

#include "keeper/job_identity.hpp"
#include "keeper/keeper_report.hpp"
#include "keeper/run_cgroup.hpp"

namespace velto {

struct ProgramLaunch {
  const char* directory = "";
  const char* program = "";
  char** argv = nullptr;          // argv[0] included, null-terminated
  const JobIdentity* user = nullptr;  // none: the keeper's own user
  int stdoutFd = -1;
  int stderrFd = -1;
  const RunCgroup* cgroup = nullptr;  // the groups the program joins before anything else; none: no group
};

// The program's process id; -1 with why in failure.
pid_t StartProgram(const ProgramLaunch& launch, KeeperReport& failure);

}  // namespace velto
