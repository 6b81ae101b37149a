// SystemInfo against its floor: the bare cost of reading the same files into memory, in the same run.
#include <benchmark/benchmark.h>

#include "monitor/cpu_percent.hpp"
#include "monitor/system_info.hpp"
#include "snapshot_files.hpp"

namespace {

void BM_ReadSameFiles(benchmark::State& state) {
  static char content[64 * 1024];
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  for (auto _ : state) benchmark::DoNotOptimize(velto::bench::ReadSnapshotFiles(content, sizeof content, cpus));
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
