// The run's cgroup as its keeper holds it: the groups that the agent made for the run (the one group of cgroup
// v2, or one in each hierarchy of cgroup v1, the first of them the freezer's), given as the keeper's CGROUPS
// argument, directories separated by line feeds, empty for none. The program joins them all before its exec,
// so that no process of the run is ever outside them, and the run's end is a kill of the first. The C library
// alone; called by the keeper's one thread.
#pragma once

#include <sys/types.h>

#include "keeper/run_processes.hpp"

namespace velto {

inline constexpr int kMostRunCgroups = 8;

struct RunCgroup {
  int count = 0;
  const char* directories[kMostRunCgroups] = {};

  bool Any() const { return count > 0; }
  const char* KillGroup() const { return directories[0]; }
};

// Reads the CGROUPS argument, cutting text in place; false when it names more groups than a run has.
bool ParseRunCgroup(char* text, RunCgroup& cgroup);

// Moves the calling process into every group of the run; false with errno.
bool JoinRunCgroup(const RunCgroup& cgroup);

// Ends every process in the run's cgroup, and collects the keeper's children meanwhile (the program's status
// into end), until the group is empty; a group that a process in an uninterruptible wait keeps from emptying
// is given up on after ten seconds. How many processes other than the program were ended.
int EndRunCgroup(const RunCgroup& cgroup, pid_t program, ProgramEnd& end);

}  // namespace velto
