// velto-run-keeper, the keeper of one run of a job. The agent starts one for each job:
//
//   velto-run-keeper DIRECTORY PROGRAM ARG0 [ARG...]
//
// It makes itself the subreaper of the run, starts PROGRAM (with ARG0 and the ARGs as its arguments) in
// DIRECTORY as the leader of a process group of its own, and reports through descriptor 3: once whether the
// program started, once how it ended. Any process that the run starts and that leaves the program's group or
// session (a daemon, a server started with setsid) is re-parented to the keeper when its parent ends, not to
// init, so every process of the run stays a descendant of the keeper, and the keeper ends them all: when the
// agent asks (SIGTERM, for a kill or a time-out) and when the program has ended by itself. Descriptors 0, 1
// and 2 are the program's: the keeper writes nothing to them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "keeper/keeper_report.hpp"

namespace {

using velto::KeeperReport;

void Report(const KeeperReport& report) {
  // A write of a few bytes to a pipe goes whole; an agent that has gone leaves nobody to tell.
  while (::write(velto::kKeeperReportFd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

// Starts the program; its process id, or -1 with why reported. posix_spawn returns only once the program has
// been executed, and with the errno of the step that failed.
pid_t Start(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  int failed = ::posix_spawn_file_actions_addchdir_np(&actions, argv[1]);
  if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (failed == 0) failed = ::posix_spawnattr_setpgroup(&attributes, 0);
  if (failed == 0) failed = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t program = -1;
  if (failed == 0) failed = ::posix_spawn(&program, argv[2], &actions, &attributes, argv + 3, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed == 0) return program;
  Report({KeeperReport::kFailed, failed, 0});
  return -1;
}

// The state and parent of a process, from its /proc/PID/stat ("PID (NAME) STATE PPID ..."); false when it
// has gone. The name holds at most 15 bytes, any of them ")".
bool ReadStat(const char* pid, char& state, long& parent) {
  const std::size_t length = std::strlen(pid);
  if (length > 10) return false;  // longer than any process id
  char path[32] = "/proc/";
  std::memcpy(path + 6, pid, length);
  std::memcpy(path + 6 + length, "/stat", sizeof "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[128];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* close = std::strrchr(stat, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
  state = close[2];
  char* end = nullptr;
  parent = std::strtol(close + 4, &end, 10);
  return *end == ' ';
}

// Kills the keeper's children that have not ended, as /proc shows them, up to capacity of them; how many,
// their ids in killed.
std::size_t KillChildren(pid_t* killed, std::size_t capacity) {
  std::size_t count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    if (count == capacity) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    char state = 0;
    long parent = 0;
    if (pid <= 0 || *end != '\0' || !ReadStat(entry->d_name, state, parent) || parent != self || state == 'Z') {
      continue;
    }
    // A child stays the keeper's, its id reserved, until the keeper collects it: the kill can't go astray.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) killed[count++] = static_cast<pid_t>(pid);
  }
  ::closedir(proc);
  return count;
}

// Collects whatever of the keeper's children has ended, the program's status into status; -1 with ECHILD
// once no child is left, else 0.
int CollectEnded(pid_t program, int& status, bool& programEnded) {
  for (;;) {
    int waited = 0;
    const pid_t pid = ::waitpid(-1, &waited, WNOHANG);
    if (pid <= 0) return pid;
    if (pid == program) {
      status = waited;
      programEnded = true;
    }
  }
}

// Ends every process of the run that is left, the program too when it still runs, and collects them all. A
// process is ended with SIGKILL, which nothing can ignore; its children come to the keeper as it goes, and
// the next round ends them. A child that can't be signalled (another user's) is given up on after a second
// of rounds that end nothing. How many processes other than the program were ended.
int EndAll(pid_t program, int& status, bool& programEnded) {
  int others = 0;
  int idleRounds = 0;
  while (CollectEnded(program, status, programEnded) == 0) {
    pid_t killed[512];
    const std::size_t count = KillChildren(killed, std::size(killed));
    for (std::size_t i = 0; i < count; ++i) {
      int waited = 0;
      while (::waitpid(killed[i], &waited, 0) < 0 && errno == EINTR) {
      }
      if (killed[i] == program) {
        status = waited;
        programEnded = true;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || ::fcntl(velto::kKeeperReportFd, F_SETFD, FD_CLOEXEC) != 0) {
    static constexpr char kUsage[] = "velto-run-keeper: the agent starts it for each run of a job; it is not run by hand\n";
    static_cast<void>(::write(STDERR_FILENO, kUsage, sizeof kUsage - 1));
    return 2;
  }
  // Every signal waits, so that none ends the keeper by surprise; SIGTERM and SIGCHLD are read as events.
  sigset_t all, watched;
  sigfillset(&all);
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  const int signals = ::sigprocmask(SIG_SETMASK, &all, nullptr) == 0 ? ::signalfd(-1, &watched, SFD_CLOEXEC) : -1;
  if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Report({KeeperReport::kFailed, errno, 0});
    return 1;
  }
  const pid_t program = Start(argv);
  if (program < 0) return 1;
  Report({KeeperReport::kStarted, program, 0});
  // The output pipes are the program's alone from here, so that they close when the run's last writer goes.
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);

  int status = 0;
  bool programEnded = false;
  for (;;) {
    signalfd_siginfo event{};
    const ssize_t got = ::read(signals, &event, sizeof event);
    if (got < 0 && errno == EINTR) continue;
    // SIGTERM, or a read that fails (which can't be waited out): the run ends now.
    if (got != sizeof event || event.ssi_signo == SIGTERM) break;
    CollectEnded(program, status, programEnded);
    if (programEnded) break;
  }
  const int others = EndAll(program, status, programEnded);
  // A program that could not be signalled is waited for: its status is the report.
  while (!programEnded && ::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  Report({KeeperReport::kEnded, status, others});
  return 0;
}
