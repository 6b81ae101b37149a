#include "keeper/run_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "keeper/proc_stat.hpp"

namespace velto {

namespace {

// Calls visit(pid, stat) for each process that /proc lists.
template <typename Visit>
void EachProcess(Visit&& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    ProcStat stat;
    if (pid <= 0 || *end != '\0' || !ReadProcStat(pid, stat)) continue;
    visit(static_cast<pid_t>(pid), stat);
  }
  ::closedir(proc);
}

// Calls visit(number) for each number in the text that fd reads to its end, numbers split by blanks.
template <typename Visit>
void EachNumberIn(int fd, Visit&& visit) {
  char block[4096];
  long number = 0;
  bool inNumber = false;
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (block[i] >= '0' && block[i] <= '9') {
        number = number * 10 + (block[i] - '0');
        inNumber = true;
      } else if (inNumber) {
        visit(number);
        number = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber) visit(number);
}

// Whether the kernel lists each thread's children (/proc/PID/task/TID/children, CONFIG_PROC_CHILDREN): 0 not
// asked yet, 1 it does, -1 it doesn't.
int childrenListed = 0;

bool KernelListsChildren() {
  if (childrenListed == 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", ::getpid(), ::getpid());
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    childrenListed = fd >= 0 ? 1 : -1;
    if (fd >= 0) ::close(fd);
  }
  return childrenListed > 0;
}

// Calls visit(child) for each child of process pid, as the kernel lists them for each of its threads; where
// the kernel keeps no such list, for each process in /proc whose parent pid is.
template <typename Visit>
void EachChild(pid_t pid, Visit&& visit) {
  if (!KernelListsChildren()) {
    EachProcess([&](pid_t child, const ProcStat& stat) {
      if (stat.parent == pid) visit(child);
    });
    return;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return;  // it has ended, and its children are the keeper's now
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long thread = std::strtol(entry->d_name, &end, 10);
    if (thread <= 0 || *end != '\0') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%ld/children", pid, thread);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    EachNumberIn(fd, [&](long child) { visit(static_cast<pid_t>(child)); });
    ::close(fd);
  }
  ::closedir(tasks);
}

// Collects the keeper's children that have ended, waiting for the first one when wait; the program's status
// into end, and how many others into others. False once no child is left.
bool Collect(pid_t program, ProgramEnd& end, bool wait, int& others) {
  for (;;) {
    int waited = 0;
    const pid_t pid = ::waitpid(-1, &waited, wait ? 0 : WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return errno != ECHILD;
    if (pid == 0) return true;
    if (pid == program) {
      end = {true, waited};
    } else {
      ++others;
    }
    wait = false;  // the first one came; the others are collected as far as they have ended
  }
}

}  // namespace

bool CollectEnded(pid_t program, ProgramEnd& end) {
  int others = 0;
  return Collect(program, end, false, others);
}

int SignalDescendants(int signal) {
  // SIGKILL reaches each process before its children are listed: once it is on its way, a process forks no
  // more, so the list is whole, or, when the process has ended meanwhile, its children are the keeper's already
  // and the sweep's next round finds them. Any other signal, which is sent once and which a process may outlive,
  // reaches each after its children were listed, so that none of them is left out when their parent ends on
  // it. What does not fit in the queue is signalled without its children, which SIGKILL's next round reaches.
  // A process that SIGKILL reaches is the keeper's child or the child of one already killed, which collects no
  // child any more: until the keeper collects it, its id can't be taken by another, so the kill can't go
  // astray. Another signal's process, listed a moment before, could end and its id be taken meanwhile: that
  // moment is left to chance.
  static pid_t queue[4096];
  const bool killing = signal == SIGKILL;
  std::size_t queued = 0;
  int signalled = 0;
  const auto send = [&](pid_t pid) {
    if (::kill(pid, signal) == 0) ++signalled;
  };
  const auto reach = [&](pid_t pid) {
    if (queued == std::size(queue) || killing) send(pid);
    if (queued < std::size(queue)) queue[queued++] = pid;
  };
  EachChild(::getpid(), reach);
  for (std::size_t next = 0; next < queued; ++next) {
    EachChild(queue[next], reach);
    if (!killing) send(queue[next]);
  }
  return signalled;
}

int EndAll(pid_t program, ProgramEnd& end) {
  int others = 0;
  // Every process of the run is the keeper's descendant, so the keeper that has no child left has no process of
  // the run left: that, not a time without any in sight, is the sweep's end. Each round kills all that are
  // going, then waits until one of them has ended; a process that forked its successor before the kill reached
  // it leaves that successor to the keeper, which the next round kills.
  while (Collect(program, end, false, others)) {
    SignalDescendants(SIGKILL);
    if (!Collect(program, end, true, others)) break;
  }
  return others;
}

}  // namespace velto
