// A run's processes whose keeper is lost (killed from outside, by an operator or the out-of-memory killer, or
// ended by the agent once it let its run's time-out pass). The agent is the child subreaper of what it starts
// (CatchRunOrphans), so when a keeper that it started ends, whatever of its run still goes (the program, the
// daemons that the keeper had caught) becomes the agent's child rather than init's; and since the agent starts
// no child but its keepers, every other child of the agent is what a lost keeper left. KeeperChildren holds
// those keepers, so that EndRunOrphans ends all the rest. Any thread may call any member.
//
// A keeper that an earlier process of the agent started is not this process's child, and neither is what it
// leaves: that goes to init, or to a subreaper above the agent (systemd's), and only the run's program's group
// can be told apart there (EndProgramGroup), short of a cgroup of the run's own.
#pragma once

#include <sys/types.h>

#include <set>

#include "base/error.hpp"
#include "base/mutex.hpp"

namespace velto {

// Makes this process the subreaper of the processes it starts; an error with the system's reason.
Status CatchRunOrphans();

class KeeperChildren {
 public:
  static KeeperChildren& Instance();

  // Starts a keeper with start, which gives its process id (or -1 when it failed), and holds it as a keeper: in
  // one step, so that EndRunOrphans never sees a keeper that is not held yet.
  template <typename Start>
  pid_t Add(Start&& start) VELTO_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const pid_t pid = start();
    if (pid > 0) keepers_.insert(pid);
    return pid;
  }
  // Collects the keeper pid with collect, and lets go of it: in one step, so that a keeper started meanwhile
  // with the same id is never let go of.
  template <typename Collect>
  void Remove(pid_t pid, Collect&& collect) VELTO_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    collect();
    keepers_.erase(pid);
  }

  // Ends (SIGKILL) and collects every child of this process that is not a keeper, and what comes to it as
  // they end, until none is left (one that takes more than five seconds to end is left, logged); how many of
  // them were still going. None unless CatchRunOrphans made this process a subreaper.
  int EndRunOrphans() VELTO_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::set<pid_t> keepers_ VELTO_GUARDED_BY(mutex_);
};

}  // namespace velto
