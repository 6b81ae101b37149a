// What starting a run's process costs: SpawnChild of /bin/true, timed from the call until the program has
// been executed, then its end collected outside the timing; against a floor in the same run, a bare
// posix_spawn of the same program into a process group of its own.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "runner/child_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SpawnChild(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    auto child = velto::SpawnChild("/bin/true", {"true"}, "/");
    state.SetIterationTime(SecondsSince(start));
    if (!child || !child->process->WaitFor(std::chrono::seconds(10))) state.SkipWithError("the child did not run");
  }
}
BENCHMARK(BM_SpawnChild)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnFloor(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program, nullptr, &attributes, argv, environ);
    state.SetIterationTime(SecondsSince(start));
    ::posix_spawnattr_destroy(&attributes);
    int status = 0;
    if (failed != 0 || ::waitpid(pid, &status, 0) != pid) state.SkipWithError("the child did not run");
  }
}
BENCHMARK(BM_PosixSpawnFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
