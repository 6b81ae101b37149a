// What /proc/PID/stat tells of a process: its state, its parent and its start. The C library alone, so that
// both the agent and the run keeper (which links nothing else) read it the same way.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto {

struct ProcStat {
  char state = 0;           // R, S, D, Z, T ...
  long parent = 0;
  std::uint64_t start = 0;  // clock ticks after the boot
};

// Reads the stat of process pid; false when it has gone (or the text can't be read). The name in parentheses
// holds at most 15 bytes, any of them ")", so the fields are counted from the last ")".
inline bool ReadProcStat(long pid, ProcStat& stat) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* at = std::strrchr(text, ')');
  if (at == nullptr || at[1] != ' ' || at[2] == '\0' || at[3] != ' ') return false;
  stat.state = at[2];
  char* end = nullptr;
  stat.parent = std::strtol(at + 4, &end, 10);
  if (*end != ' ') return false;
  // The start is the 22nd field: the blank after the parent (the 4th) stands before the 5th, and 17 more lead
  // to the one before the 22nd.
  at = end;
  for (int field = 5; field < 22; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  stat.start = std::strtoull(at + 1, &end, 10);
  return end != at + 1;
}

}  // namespace velto
