// The reads of one host snapshot at their bare cost, for the floors of the snapshot's benchmark and of the
// agent's telemetry tick (the floor client). Written against libc alone, so that the floor client loads no
// C++ runtime.
//
// What one snapshot reads besides the kernel's names: the files below, the process directory's listing and a
// stat of each release file. The distribution is read again only when a release file changed, and the
// virtualisation, boot time and host id once per process, so none of them is part of it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

namespace velto::bench {

inline const char* const kSnapshotFiles[] = {"/proc/meminfo", "/proc/cpuinfo", "/proc/stat", "/proc/loadavg"};

inline const char* const kReleaseFiles[] = {
    "lsb-release",    "os-release",     "oracle-release", "enterprise-release", "slackware-version",
    "debian_version", "redhat-release", "centos-release", "fedora-release",     "system-release",
    "gentoo-release", "SuSE-release",   "arch-release",   "alpine-release",     "solus-release",
    "exherbo-release"};

// Reads a whole file into buffer, or its first capacity bytes; returns the bytes read.
inline std::size_t ReadFileInto(const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (ssize_t n; total < capacity && (n = ::read(fd, buffer + total, capacity - total)) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// One snapshot's reads on a host of cpus processors; returns a sum over what was read, which callers keep so
// that no read is optimised away. Callers take cpus once (sysconf's _SC_NPROCESSORS_CONF reads a /sys file on
// each call, which the agent, counting its processors in cpuinfo, never reads).
inline unsigned long ReadSnapshotFiles(char* buffer, std::size_t capacity, long cpus) {
  unsigned long seen = 0;
  struct utsname names {};
  ::uname(&names);
  seen += static_cast<unsigned char>(names.nodename[0]);
  for (const char* file : kSnapshotFiles) {
    seen += ReadFileInto(file, buffer, capacity);
  }
  char path[128];
  for (long cpu = 0; cpu < cpus; ++cpu) {
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%ld/cpufreq/cpuinfo_max_freq", cpu);
    seen += ReadFileInto(path, buffer, capacity);
  }
  for (const char* name : kReleaseFiles) {
    struct stat info {};
    std::snprintf(path, sizeof path, "/etc/%s", name);
    seen += static_cast<unsigned long>(::stat(path, &info) + 1);
  }
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) seen += static_cast<unsigned char>(entry->d_name[0]);
    ::closedir(dir);
  }
  return seen;
}

}  // namespace velto::bench
