// The processes of the run that the keeper holds: the keeper is their subreaper, so every process that the run
// starts stays its descendant whatever group or session it moves to, and comes to the keeper as its child when
// its own parent ends. The C library alone; called by the keeper's one thread.
#pragma once

#include <sys/types.h>

namespace velto {

// What the keeper knows of the program's end.
struct ProgramEnd {
  bool ended = false;
  int status = 0;  // its wait status, once ended
};

// Collects whatever of the keeper's children has ended, the program's status into end. False once no child
// is left.
bool CollectEnded(pid_t program, ProgramEnd& end);

// Sends signal to every descendant of the keeper, as the kernel lists them now (each process's children,
// /proc/PID/task/TID/children; where the kernel has no such list, /proc's processes by their parent); how many
// were signalled.
int SignalDescendants(int signal);

// Ends every process of the run that is left, the program too when it still runs, with SIGKILL, which nothing
// can ignore, and collects them, until the keeper has no child left, and so the run no process: one that forks
// its successors again and again, a daemon in a session of its own, or one whose first thread has ended, ends
// too. Every process of the run can be signalled by its keeper (it runs as the keeper's user or the keeper
// holds CAP_KILL, and no job can gain privileges), so the sweep ends once the killed processes have ended,
// which for one in an uninterruptible wait is when that wait ends. How many processes other than the program
// were collected.
int EndAll(pid_t program, ProgramEnd& end);

}  // namespace velto
