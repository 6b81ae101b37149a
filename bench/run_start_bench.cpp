// What starting a run costs beside the job's own program: its keeper, KeeperProcess::Spawn of /bin/true with its
// log made (as the agent's user, as a job user, in a cgroup of its own, with an empty hooks folder, and with a
// pre-run hook that is a shell script that succeeds), timed from the call until the program has been executed
// (its end collected outside the timing), against a floor in the same run, a bare posix_spawn of the same program
// into a process group of its own; the whole start as a run makes it, its name, the disk's check, its record
// and its log in the run journal and its keeper, until the keeper says that the program runs, with the record
// made durable while the keeper starts (BM_StartRun, that sync's own time as settle_us; the backend hears of
// the start after both) or before it (BM_StartRunSettledFirst); and its record,
// written, and written and made durable, in a folder of the system's temporary directory.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "job/job_user.hpp"
#include "runner/disk_floor.hpp"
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

// One task at a time on a thread of its own, as the agent's reader settles a record while its relay hears the
// keeper: so that the timing of one does not hold up the other's.
class Beside {
 public:
  Beside() : thread_([this] { Loop(); }) {}
  ~Beside() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !task_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || task_; });
      if (stopping_) return;
      lock.unlock();
      task_();
      lock.lock();
      task_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool stopping_ = false;
  std::thread thread_;
};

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

// The steps of a run's start, as Run::Start takes them, up to the keeper's word that the program runs; the
// record is settled while the keeper starts, or before it.
enum class Settled { kAfterStart, kFirst };

void StartRun(benchmark::State& state, Settled settled) {
  const velto::test::TempDir dir;
  const velto::RunJournal journal((dir / "runs").string());
  const velto::QVJob job{"run-1", 3, "/bin/true", "results", 5};
  double settling = 0;
  Beside beside;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto name = journal.NewName();
    if (!name || !velto::CheckFreeDisk(journal.Folder(), std::nullopt)) {
      state.SkipWithError("no run's name, or no room");
      break;
    }
    const auto settle = [&] {
      const auto from = Clock::now();
      auto synced = journal.Settle(*name);
      settling += SecondsSince(from);
      return synced.has_value();
    };
    auto begun = journal.Begin(*name, {job, std::chrono::system_clock::now(), velto::BootID(),
                                       std::chrono::minutes(1), std::chrono::milliseconds(0)});
    if (!begun || !begun->recorded) {
      state.SkipWithError("the run's record or log could not be made");
      break;
    }
    if (settled == Settled::kFirst && !settle()) state.SkipWithError("the record could not be synced");
    auto keeper = velto::KeeperProcess::Spawn("/bin/true", {"true"}, "/",
                                              {begun->log.Path(), std::chrono::minutes(1), {}, 1 << 30, {}, {}, {}});
    if (!keeper) {
      state.SkipWithError(keeper.error().text.c_str());
      break;
    }
    // While the keeper starts, as Run::Start settles it; the program's start is the keeper's word.
    bool synced = true;
    if (settled == Settled::kAfterStart) beside.Run([&] { synced = settle(); });
    pollfd reported{(*keeper)->StartFd(), POLLIN, 0};
    ::poll(&reported, 1, 10'000);
    state.SetIterationTime(SecondsSince(start));
    beside.Wait();
    if (!synced) state.SkipWithError("the record could not be synced");
    const velto::Status ran = (*keeper)->StartReport();
    if (!ran) {
      state.SkipWithError(ran.error().text.c_str());
      break;
    }
    pollfd ended{(*keeper)->EndFd(), POLLIN, 0};
    ::poll(&ended, 1, 10'000);
    (*keeper)->Collect();
    begun->log.Remove();
    journal.Remove(*name);
  }
  state.counters["settle_us"] = benchmark::Counter(settling * 1e6, benchmark::Counter::kAvgIterations);
}
void BM_StartRun(benchmark::State& state) { StartRun(state, Settled::kAfterStart); }
BENCHMARK(BM_StartRun)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_StartRunSettledFirst(benchmark::State& state) { StartRun(state, Settled::kFirst); }
BENCHMARK(BM_StartRunSettledFirst)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The record alone: written, as a start waits for it, or written and made durable.
void RecordRun(benchmark::State& state, Settled settled) {
  const velto::test::TempDir dir;
  const velto::RunJournal journal((dir / "runs").string());
  const velto::RunRecord record{{"run-1", 3, "job", "results", 5}, std::chrono::system_clock::now(),
                                velto::BootID()};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto name = journal.NewName();
    auto added = name ? journal.Add(*name, record) : velto::Status(std::unexpected(name.error()));
    if (added && settled == Settled::kFirst) added = journal.Settle(*name);
    state.SetIterationTime(SecondsSince(start));
    if (!added) {
      state.SkipWithError(added.error().text.c_str());
      break;
    }
    journal.Remove(*name);
  }
}
void BM_RecordRun(benchmark::State& state) { RecordRun(state, Settled::kFirst); }
BENCHMARK(BM_RecordRun)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_RecordRunWritten(benchmark::State& state) { RecordRun(state, Settled::kAfterStart); }
BENCHMARK(BM_RecordRunWritten)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
