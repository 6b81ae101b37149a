// SystemInfo against its floor: the bare cost of reading the same files into memory, in the same run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monitor/cpu_percent.hpp"
#include "monitor/system_info.hpp"

namespace {

// What one snapshot reads besides the kernel's names, the process directory's listing and a stat of each
// release file; the distribution is read again only when a release file changed, and the virtualisation,
// boot time and host id once per process, so none of them is part of it.
std::vector<std::string> SnapshotFiles() {
  std::vector<std::string> files = {"/proc/meminfo", "/proc/cpuinfo", "/proc/stat", "/proc/loadavg"};
  for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) {
    files.push_back("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq");
  }
  return files;
}

const char* const kReleaseFiles[] = {
    "lsb-release",    "os-release",     "oracle-release", "enterprise-release", "slackware-version",
    "debian_version", "redhat-release", "centos-release", "fedora-release",     "system-release",
    "gentoo-release", "SuSE-release",   "arch-release",   "alpine-release",     "solus-release",
    "exherbo-release"};

void ReadFile(const std::string& path, std::string& into) {
  into.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
}

void BM_ReadSameFiles(benchmark::State& state) {
  const auto files = SnapshotFiles();
  std::string content;
  for (auto _ : state) {
    struct utsname names {};
    ::uname(&names);
    for (const auto& file : files) {
      ReadFile(file, content);
      benchmark::DoNotOptimize(content.data());
    }
    for (const char* name : kReleaseFiles) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat((std::string("/etc/") + name).c_str(), &info));
    }
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = ::readdir(dir)) benchmark::DoNotOptimize(entry);
    ::closedir(dir);
  }
}
BENCHMARK(BM_ReadSameFiles)->Unit(benchmark::kMicrosecond);

void BM_SystemInfo(benchmark::State& state) {
  velto::TakeCpuSample();
  for (auto _ : state) {
    auto info = velto::SystemInfo();
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_SystemInfo)->Unit(benchmark::kMicrosecond);

}  // namespace
