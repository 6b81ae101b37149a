#include "runner/run_orphans.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <vector>

#include "keeper/proc_stat.hpp"
#include "runner/job_user.hpp"

namespace velto {

namespace {

std::atomic<bool> catching{false};

// A child's id, and whether it still goes (a zombie has ended, and waits only to be collected).
struct Child {
  pid_t pid = 0;
  bool going = false;
};

// This process's children as /proc shows them now.
std::vector<Child> Children() {
  std::vector<Child> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    if (std::from_chars(name, name + std::strlen(name), pid).ec != std::errc() || pid <= 0) continue;
    ProcStat stat;
    if (ReadProcStat(pid, stat) && stat.parent == self) children.push_back({pid, stat.state != 'Z'});
  }
  ::closedir(proc);
  return children;
}

}  // namespace

Status CatchRunOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return FailErrno("prctl PR_SET_CHILD_SUBREAPER", errno);
  catching = true;
  return {};
}

KeeperChildren& KeeperChildren::Instance() {
  static KeeperChildren children;
  return children;
}

int KeeperChildren::EndRunOrphans() {
  if (!catching) return 0;
  MutexLock lock(mutex_);
  // A job user's processes are another user's.
  const CapabilitiesInEffect kill(CapabilityBit(CAP_KILL));
  int ended = 0;
  // Each round ends the children there are; what they held comes to this process as they end, for the next.
  for (;;) {
    std::vector<Child> orphans = Children();
    std::erase_if(orphans, [&](const Child& child) { return keepers_.contains(child.pid); });
    if (orphans.empty()) return ended;
    // A child's id is not given to another process before it is collected, here: the signal can't go astray.
    for (const Child& orphan : orphans) {
      if (orphan.going && ::kill(orphan.pid, SIGKILL) == 0) ++ended;
    }
    for (const Child& orphan : orphans) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace velto
