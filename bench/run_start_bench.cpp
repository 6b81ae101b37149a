// What starting a run costs beside the job's own program: its process, SpawnChild of /bin/true, timed from the
// call until the program has been executed (its end collected outside the timing), against a floor in the
// same run, a bare posix_spawn of the same program into a process group of its own; and its record in the
// run journal, written and made durable, in a folder of the system's temporary directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "runner/child_process.hpp"
#include "runner/run_journal.hpp"
#include "support/temp_dir.hpp"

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

void BM_RecordRun(benchmark::State& state) {
  const velto::test::TempDir dir;
  const velto::RunJournal journal((dir / "runs").string());
  const velto::RunRecord record{{"run-1", 3, "job", "results", 5}, std::chrono::system_clock::now(),
                                velto::BootID(), {1, 1}, {2, 2}, {3, 3}};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto name = journal.Add(record);
    state.SetIterationTime(SecondsSince(start));
    if (!name) {
      state.SkipWithError(name.error().text.c_str());
      break;
    }
    journal.Remove(*name);
  }
}
BENCHMARK(BM_RecordRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
