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

// What one snapshot on a Debian host reads; missing files still cost their failed open.
std::vector<std::string> SnapshotFiles() {
  std::vector<std::string> files = {
      "/etc/lsb-release", "/etc/os-release", "/etc/oracle-release", "/etc/enterprise-release",
      "/etc/slackware-version", "/etc/debian_version", "/etc/redhat-release", "/etc/centos-release",
      "/etc/fedora-release", "/etc/system-release", "/etc/gentoo-release", "/etc/SuSE-release",
      "/etc/arch-release", "/etc/alpine-release", "/etc/solus-release", "/etc/exherbo-release",
      "/proc/xen", "/proc/modules", "/proc/bc/0", "/proc/vz", "/proc/self/status", "/proc/self/cgroup",
      "/proc/1/environ", "/proc/self/mountinfo", "/sys/class/dmi/id/product_uuid", "/etc/machine-id",
      "/proc/sys/kernel/random/boot_id", "/proc/meminfo", "/proc/cpuinfo", "/proc/stat", "/proc/loadavg"};
  for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) {
    files.push_back("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq");
  }
  return files;
}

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
