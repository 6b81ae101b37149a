// What starting a run costs beside the job's own program: its keeper, KeeperProcess::Spawn of /bin/true with its
// log made (as the agent's user, and as a job user), timed from the call until the program has been executed (its end collected outside the timing),
// against a floor in the same run, a bare posix_spawn of the same program into a process group of its own; and
// its record in the run journal, written and made durable, in a folder of the system's temporary directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>

#include "runner/job_user.hpp"
#include "monitor/boot_id.hpp"
#include "runner/keeper_process.hpp"
#include "runner/run_log_file.hpp"
#include "runner/run_journal.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The keeper's start; with a job user (nobody, as root), the lookup that each start makes and the keeper's
// switch to it are timed too.
void SpawnKeeper(benchmark::State& state, bool asJobUser) {
  if (asJobUser && ::geteuid() != 0) {
    state.SkipWithError("a job user takes root");
    return;
  }
  const velto::test::TempDir dir;
  const std::string path = (dir / "run.log").string();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string user;
    if (asJobUser) {
      auto found = velto::FindJobUser("nobody");
      if (!found) {
        state.SkipWithError(found.error().text.c_str());
        break;
      }
      user = found->KeeperArgument();
    }
    auto log = velto::RunLogFile::Make(path);
    auto keeper = log ? velto::KeeperProcess::Spawn("/bin/true", {"true"}, "/",
                                                    {path, std::chrono::minutes(1), {}, 1 << 30, std::move(user)})
                      : std::unexpected(log.error());
    state.SetIterationTime(SecondsSince(start));
    if (!keeper) {
      state.SkipWithError(keeper.error().text.c_str());
      break;
    }
    pollfd ended{(*keeper)->EndFd(), POLLIN, 0};
    ::poll(&ended, 1, 10'000);
    (*keeper)->Collect();
    log->Remove();
  }
}
void BM_SpawnKeeper(benchmark::State& state) { SpawnKeeper(state, false); }
BENCHMARK(BM_SpawnKeeper)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_SpawnKeeperAsJobUser(benchmark::State& state) { SpawnKeeper(state, true); }
BENCHMARK(BM_SpawnKeeperAsJobUser)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
                                velto::BootID()};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto name = journal.NewName();
    auto added = name ? journal.Add(*name, record) : velto::Status(std::unexpected(name.error()));
    state.SetIterationTime(SecondsSince(start));
    if (!added) {
      state.SkipWithError(added.error().text.c_str());
      break;
    }
    journal.Remove(*name);
  }
}
BENCHMARK(BM_RecordRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
