// The kill of a run's cgroup, which no process of the run escapes however it forks, moves to a session of its
// own or exits: cgroup v2 kills the whole group at once (cgroup.kill); in cgroup v1 the group is frozen, every
// member signalled and the group thawed, so that none can fork while its siblings are signalled. Used by the
// keeper, which ends its run's processes, and by the agent, which ends what a lost keeper left. The C library
// alone; any thread may call these, none keeps state.
#pragma once

#include <sys/types.h>

namespace velto {

// Lists the processes in the cgroup at directory (its cgroup.procs; a zombie is no longer there) into pids, up
// to capacity of them: how many there are (more than capacity when it holds more), or -1 with errno when the
// group can't be read.
int CgroupMembers(const char* directory, pid_t* pids, int capacity);

// Sends signal to every process in the cgroup, once; how many were signalled.
int SignalCgroup(const char* directory, int signal);

// One round of the kill: v2 cgroup.kill; v1 freeze, SIGKILL every member, thaw (without a freezer, SIGKILL
// every member). The members killed, as many as there were at its start; 0 once the group is empty, -1 with
// errno when it can't be read.
int KillCgroupRound(const char* directory);

// Waits up to milliseconds for the group to change: v2 reports its last process's end (cgroup.events), v1 has
// no such report and is looked at again after a short pause.
void AwaitCgroupChange(const char* directory, int milliseconds);

}  // namespace velto
