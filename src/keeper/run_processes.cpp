#include "keeper/run_processes.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    if (!visit(static_cast<pid_t>(pid), stat)) break;
  }
  ::closedir(proc);
}

// Kills the keeper's children that have not ended, up to capacity of them; how many, their ids in killed.
std::size_t KillChildren(pid_t* killed, std::size_t capacity) {
  std::size_t count = 0;
  const pid_t self = ::getpid();
  EachProcess([&](pid_t pid, const ProcStat& stat) {
    if (count == capacity) return false;
    // A child stays the keeper's, its id reserved, until the keeper collects it: the kill can't go astray.
    if (stat.parent == self && stat.state != 'Z' && ::kill(pid, SIGKILL) == 0) killed[count++] = pid;
    return true;
  });
  return count;
}

}  // namespace

bool CollectEnded(pid_t program, ProgramEnd& end) {
  for (;;) {
    int waited = 0;
    const pid_t pid = ::waitpid(-1, &waited, WNOHANG);
    if (pid < 0) return errno != ECHILD;
    if (pid == 0) return true;
    if (pid == program) end = {true, waited};
  }
}

int SignalDescendants(int signal) {
  // The processes and their parents, then the keeper's descendants among them, found generation by generation.
  // A process that is not the keeper's child could end and its id be taken between the listing and the
  // signal; the listing is a moment old, so that is left to chance.
  static pid_t pids[8192];
  static long parents[8192];
  static pid_t ours[8192];
  std::size_t count = 0;
  EachProcess([&](pid_t pid, const ProcStat& stat) {
    if (count == std::size(pids)) return false;
    if (stat.state == 'Z') return true;
    pids[count] = pid;
    parents[count] = stat.parent;
    ++count;
    return true;
  });
  // The run is a few processes among the system's many: each generation is looked for among the parents.
  std::size_t found = 0;
  ours[found++] = ::getpid();
  for (std::size_t generation = 0; generation < found;) {
    const std::size_t end = found;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = generation; j < end; ++j) {
        if (parents[i] == ours[j] && found < std::size(ours)) {
          ours[found++] = pids[i];
          break;
        }
      }
    }
    generation = end;
  }
  int signalled = 0;
  for (std::size_t i = 1; i < found; ++i) {
    if (::kill(ours[i], signal) == 0) ++signalled;
  }
  return signalled;
}

int EndAll(pid_t program, ProgramEnd& end) {
  int others = 0;
  int idleRounds = 0;
  while (CollectEnded(program, end)) {
    pid_t killed[512];
    const std::size_t count = KillChildren(killed, std::size(killed));
    for (std::size_t i = 0; i < count; ++i) {
      int waited = 0;
      while (::waitpid(killed[i], &waited, 0) < 0 && errno == EINTR) {
      }
      if (killed[i] == program) {
        end = {true, waited};
      } else {
        ++others;
      }
    }
    if (count > 0) {
      idleRounds = 0;
    } else if (++idleRounds > 100) {
      break;
    } else {
      ::usleep(10'000);  // a child being re-parented right now shows in /proc a moment later
    }
  }
  return others;
}

}  // namespace velto
