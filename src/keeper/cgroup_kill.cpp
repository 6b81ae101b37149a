#include "keeper/cgroup_kill.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace velto {

namespace {

// directory/name in path; false when it does not fit.
bool FileIn(char (&path)[PATH_MAX], const char* directory, const char* name) {
  const int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

bool Exists(const char* directory, const char* name) {
  char path[PATH_MAX];
  return FileIn(path, directory, name) && ::access(path, F_OK) == 0;
}

// Writes text to the group's file name; false with errno.
bool WriteFile(const char* directory, const char* name, const char* text) {
  char path[PATH_MAX];
  if (!FileIn(path, directory, name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t length = std::strlen(text);
  ssize_t wrote;
  do {
    wrote = ::write(fd, text, length);
  } while (wrote < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  errno = error;
  return wrote == static_cast<ssize_t>(length);
}

// Whether the v1 freezer's state reads word, which it reads with a line feed after it.
bool StateIs(const char* directory, const char* word) {
  char path[PATH_MAX];
  if (!FileIn(path, directory, "freezer.state")) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char state[32] = {};
  const ssize_t got = ::read(fd, state, sizeof state - 1);
  ::close(fd);
  const std::size_t length = std::strlen(word);
  return got > static_cast<ssize_t>(length) - 1 && std::strncmp(state, word, length) == 0 &&
         (state[length] == '\n' || state[length] == '\0');
}

// A round's members, on the caller's stack: the rest of a larger group goes in the next round.
constexpr int kRoundMembers = 1024;

int SignalMembers(const char* directory, int signal) {
  pid_t pids[kRoundMembers];
  const int count = CgroupMembers(directory, pids, kRoundMembers);
  if (count < 0) return -1;
  int signalled = 0;
  for (int i = 0; i < count && i < kRoundMembers; ++i) {
    if (::kill(pids[i], signal) == 0) ++signalled;
  }
  // A group of more than a round's worth has the rest killed in the next round.
  return count > kRoundMembers ? count : signalled;
}

}  // namespace

int CgroupMembers(const char* directory, pid_t* pids, int capacity) {
  char path[PATH_MAX];
  if (!FileIn(path, directory, "cgroup.procs")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  long pid = -1;  // the number being read, -1 between numbers
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (block[i] >= '0' && block[i] <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (block[i] - '0');
      } else if (pid >= 0) {
        if (count < capacity) pids[count] = static_cast<pid_t>(pid);
        ++count;
        pid = -1;
      }
    }
    if (got == 0) break;
  }
  ::close(fd);
  if (pid >= 0) {
    if (count < capacity) pids[count] = static_cast<pid_t>(pid);
    ++count;
  }
  return count;
}

int SignalCgroup(const char* directory, int signal) { return SignalMembers(directory, signal); }

int KillCgroupRound(const char* directory) {
  pid_t none[1];
  const int count = CgroupMembers(directory, none, 0);
  if (count <= 0) return count;
  if (Exists(directory, "cgroup.kill")) {
    // Every member, and every process forked meanwhile, at once.
    return WriteFile(directory, "cgroup.kill", "1") ? count : -1;
  }
  if (!Exists(directory, "freezer.state")) return SignalMembers(directory, SIGKILL);
  // Frozen, no member can fork or move while the others are signalled; a member that the freezer can't
  // reach within a second (one in an uninterruptible wait) takes its SIGKILL as it comes out.
  if (!WriteFile(directory, "freezer.state", "FROZEN")) return -1;
  for (int waited = 0; waited < 1000 && !StateIs(directory, "FROZEN"); ++waited) ::usleep(1000);
  const int killed = SignalMembers(directory, SIGKILL);
  const int error = errno;
  WriteFile(directory, "freezer.state", "THAWED");
  errno = error;
  return killed;
}

void AwaitCgroupChange(const char* directory, int milliseconds) {
  char path[PATH_MAX];
  const int fd = FileIn(path, directory, "cgroup.events") ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    // cgroup v1: the pause of a few of the scheduler's ticks, in which a killed process usually ends.
    ::usleep(static_cast<useconds_t>((milliseconds < 2 ? milliseconds : 2) * 1000));
    return;
  }
  // Read once, so that the next change is reported; a group already empty is not waited for.
  char events[128] = {};
  const ssize_t got = ::read(fd, events, sizeof events - 1);
  if (got > 0 && std::strstr(events, "populated 0") == nullptr) {
    pollfd changed{fd, POLLPRI, 0};
    ::poll(&changed, 1, milliseconds);
  }
  ::close(fd);
}

}  // namespace velto
