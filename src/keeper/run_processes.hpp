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

// Sends signal to every descendant of the keeper, as /proc shows them now; how many were signalled.
int SignalDescendants(int signal);

// Ends every process of the run that is left, the program too when it still runs, with SIGKILL, which nothing
// can ignore, and collects them: a killed process's children come to the keeper as it goes, and the next round
// ends them. A child that can't be signalled (another user's) is given up on after a second of rounds that end
// nothing. How many processes other than the program were ended.
int EndAll(pid_t program, ProgramEnd& end);

}  // namespace velto
