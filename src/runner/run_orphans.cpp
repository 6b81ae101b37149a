#include "runner/run_orphans.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "job/job_user.hpp"
#include "keeper/proc_stat.hpp"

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
  const UniqueDir proc(::opendir("/proc"));
  if (!proc) return children;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    if (std::from_chars(name, name + std::strlen(name), pid).ec != std::errc() || pid <= 0) continue;
    ProcStat stat;
    if (ReadProcStat(pid, stat) && stat.parent == self) children.push_back({pid, stat.state != 'Z'});
  }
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
  // Keepers start while this holds the lock: a process that SIGKILL does not end at once (one in an
  // uninterruptible wait) is waited for this long at most, and left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::set<pid_t> stuck;
  int ended = 0;
  // Each round ends the children there are; what they held comes to this process as they end, for the next.
  for (;;) {
    std::vector<Child> orphans;
    for (const Child& child : Children()) {
      if (!keepers_.contains(child.pid) && !stuck.contains(child.pid)) orphans.push_back(child);
    }
    if (orphans.empty()) break;
    // A child's id is not given to another process before it is collected, here: the signal can't go astray.
    for (const Child& orphan : orphans) {
      if (orphan.going && ::kill(orphan.pid, SIGKILL) == 0) ++ended;
    }
    for (const Child& orphan : orphans) {
      const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, orphan.pid, 0)));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd gone{pidfd.Get(), POLLIN, 0};
      if (pidfd) ::poll(&gone, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
        stuck.insert(orphan.pid);
      }
    }
  }
  if (!stuck.empty()) {
    VELTO_LOG("{} process{} that a lost run keeper left did not end within 5 s of SIGKILL", stuck.size(),
              stuck.size() == 1 ? "" : "es");
  }
  return ended;
}

}  // namespace velto
