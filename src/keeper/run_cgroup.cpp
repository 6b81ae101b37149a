/*
 * Parses the list of a run's groups, moves the calling process into them and later empties the
 * first one by repeated kills. A RunCgroup only points into the parsed text, so that text must
 * outlive it.
 */
#include "keeper/run_cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "keeper/cgroup_kill.hpp"

namespace velto {

namespace {

// Monotonic, so that a change of the wall clock can't move the deadline in EndRunCgroup.
long long MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

bool ParseRunCgroup(char* text, RunCgroup& cgroup) {
  cgroup = {};
  for (char* at = text; *at != '\0';) {
    char* end = std::strchr(at, '\n');
    if (end != nullptr) *end = '\0';
    // Empty lines are skipped: "a\n\nb" gives two directories, and "" gives none.
    if (*at != '\0') {
      if (cgroup.count == kMostRunCgroups) return false;
      cgroup.directories[cgroup.count++] = at;
    }
    if (end == nullptr) break;
    at = end + 1;
  }
  return true;
}

bool JoinRunCgroup(const RunCgroup& cgroup) {
  for (int i = 0; i < cgroup.count; ++i) {
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%s/cgroup.procs", cgroup.directories[i]);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
      errno = ENAMETOOLONG;
      return false;
    }
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // "0" is the writer itself.
    const bool joined = ::write(fd, "0", 1) == 1;
    // Kept over the close, which may overwrite errno, since the caller reports it.
    const int error = errno;
    ::close(fd);
    errno = error;
    if (!joined) return false;
  }
  return true;
}

int EndRunCgroup(const RunCgroup& cgroup, pid_t program, ProgramEnd& end) {
  int others = 0;
  const long long giveUp = MonotonicMs() + 10'000;
  for (;;) {
    // Read before the kill, whose count may include the program: 4 killed with it going adds 3
    // others, and 1 more after it was collected makes 4.
    const bool programGoing = !end.ended;
    const int killed = KillCgroupRound(cgroup.KillGroup());
    if (killed <= 0) break;  // empty, or a group that can no longer be read
    // The first round ends what the run had; a later one what was forked while that round went on.
    others += killed - (programGoing ? 1 : 0);
    CollectEnded(program, end);
    if (MonotonicMs() > giveUp) break;
    AwaitCgroupChange(cgroup.KillGroup(), 100);
    CollectEnded(program, end);
  }
  CollectEnded(program, end);
  return others < 0 ? 0 : others;
}

}  // namespace velto
