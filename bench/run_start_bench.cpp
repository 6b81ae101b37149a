// What starting a run costs beside the job's own program: its keeper, KeeperProcess::Spawn of /bin/true with its
// log made (as the agent's user, as a job user, in a cgroup of its own, with an empty hooks folder, and with a
// pre-run hook that is a shell script that succeeds), timed from the call until the program has been executed (its end collected outside the timing),
// against a floor in the same run, a bare posix_spawn of the same program into a process group of its own; and
// its record in the run journal, written and made durable, in a folder of the system's temporary directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <sys/stat.h>

#include <chrono>

#include "runner/job_user.hpp"
#include "monitor/boot_id.hpp"
#include "runner/keeper_process.hpp"
#include "runner/run_cgroup.hpp"
#include "runner/run_hooks.hpp"
#include "runner/run_log_file.hpp"
#include "runner/run_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cgroups.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

enum class Start { kPlain, kAsJobUser, kInCgroup, kEmptyHooks, kTrivialPreRun };

// The keeper's start; with a job user (nobody, as root), the lookup that each start makes and the keeper's
// switch to it are timed too; in a cgroup (as root, in groups of the benchmark's own, cgroup v1 here, with a
// memory limit), the run's groups made and limited and the program's move into them, their removal after the
// run not.
void SpawnKeeper(benchmark::State& state, Start kind) {
  const bool asJobUser = kind == Start::kAsJobUser;
  if ((kind == Start::kAsJobUser || kind == Start::kInCgroup) && ::geteuid() != 0) {
    state.SkipWithError("a job user or a cgroup takes root");
    return;
  }
  std::unique_ptr<velto::test::TestCgroups> groups;
  std::unique_ptr<velto::RunCgroups> runs;
  if (kind == Start::kInCgroup) {
    std::string whyNot;
    groups = velto::test::TestCgroups::Make(velto::CgroupVersion::kV1, whyNot);
    velto::AgentCgroups place;
    for (const char* controller : {"freezer", "memory", "pids", "cpu", "cpuacct"}) {
      if (groups) place.legacy.emplace_back(controller, velto::CgroupPlace{groups->Folder(controller), "/bench"});
    }
    auto opened = groups ? velto::RunCgroups::Open(place, std::nullopt, {std::uint64_t{1} << 30, {}, {}, {}})
                         : velto::Result<std::unique_ptr<velto::RunCgroups>>(velto::Fail(whyNot));
    if (!opened) {
      state.SkipWithError(opened.error().text.c_str());
      return;
    }
    runs = std::move(*opened);
  }
  const velto::test::TempDir dir;
  const std::string path = (dir / "run.log").string();
  std::vector<std::string> environment;
  if (kind == Start::kEmptyHooks || kind == Start::kTrivialPreRun) {
    ::chmod(dir.Path().c_str(), 0755);
    if (kind == Start::kTrivialPreRun) {
      dir.Write("pre-run", "#!/bin/sh\nexit 0\n");
      ::chmod((dir / "pre-run").c_str(), 0755);
    }
    environment = velto::RunHooks{dir.Path().string(), std::chrono::minutes(5), {}}.KeeperEnvironment();
  }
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
    auto cgroup = runs ? runs->Make("run-bench") : velto::Result<std::string>(std::string());
    auto keeper = !log      ? std::unexpected(log.error())
                  : !cgroup ? std::unexpected(cgroup.error())
                            : velto::KeeperProcess::Spawn("/bin/true", {"true"}, "/",
                                                          {path, std::chrono::minutes(1), {}, 1 << 30, std::move(user),
                                                           std::move(*cgroup), environment});
    if (!keeper) {
      state.SkipWithError(keeper.error().text.c_str());
      break;
    }
    // Until the keeper says that the program runs, as the agent hears it.
    pollfd reported{(*keeper)->StartFd(), POLLIN, 0};
    ::poll(&reported, 1, 10'000);
    const velto::Status started = (*keeper)->StartReport();
    state.SetIterationTime(SecondsSince(start));
    if (!started) {
      state.SkipWithError(started.error().text.c_str());
      break;
    }
    pollfd ended{(*keeper)->EndFd(), POLLIN, 0};
    ::poll(&ended, 1, 10'000);
    (*keeper)->Collect();
    log->Remove();
    if (runs) {
      // As the agent does after each start: the next run's groups made ahead.
      runs->Remove("run-bench");
      runs->MakeSpare();
    }
  }
}
void BM_SpawnKeeper(benchmark::State& state) { SpawnKeeper(state, Start::kPlain); }
BENCHMARK(BM_SpawnKeeper)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_SpawnKeeperAsJobUser(benchmark::State& state) { SpawnKeeper(state, Start::kAsJobUser); }
BENCHMARK(BM_SpawnKeeperAsJobUser)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_SpawnKeeperInCgroup(benchmark::State& state) { SpawnKeeper(state, Start::kInCgroup); }
BENCHMARK(BM_SpawnKeeperInCgroup)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SpawnKeeperEmptyHooks(benchmark::State& state) { SpawnKeeper(state, Start::kEmptyHooks); }
BENCHMARK(BM_SpawnKeeperEmptyHooks)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_SpawnKeeperTrivialPreRun(benchmark::State& state) { SpawnKeeper(state, Start::kTrivialPreRun); }
BENCHMARK(BM_SpawnKeeperTrivialPreRun)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
