// The runs' cgroups: each run's processes in a group of the run's own, which the run's program joins before
// its exec (keeper/run_cgroup.hpp), the operator's limits on it, its kill, and what the run took, read from it
// after the run's end; the agent and the keepers stay outside, so that an out-of-memory kill inside a run never
// takes them. The groups are "runs/NAME", NAME the run's name in the journal, under the agent's own group:
//   cgroup v2 (every current distribution under systemd, which delegates the unit's group with Delegate=yes):
//     the agent moves the processes of its group into the leaf "agent" (a group with controllers enabled for
//     its children holds no process), and enables the controllers for "runs" and beneath it;
//   cgroup v1: the same "runs" under the agent's group in each of the freezer, memory, pids, cpu and cpuacct
//     hierarchies; the freezer's is needed for the kill, which no process escapes.
// A group the agent may not divide (not delegated, not writable, the whole system's root) leaves the runs
// without one, as processes that the keeper alone holds. Made once at the start, before any thread; any thread
// may call its members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "runner/agent_cgroups.hpp"

namespace velto {

// The operator's limits: each run's, and all runs' together; none is set by default.
struct RunLimits {
  std::optional<std::uint64_t> runMemoryMax;   // bytes, swap included
  std::optional<std::uint64_t> runsMemoryMax;  // bytes, swap included
  std::optional<std::uint64_t> runTasksMax;
  std::optional<double> runCpuMax;  // cores

  bool Any() const { return runMemoryMax || runsMemoryMax || runTasksMax || runCpuMax; }
};

// What a run took, as its group counted it; what the group can't tell stays empty.
struct RunUsage {
  std::optional<std::uint64_t> oomKills;    // processes the kernel's out-of-memory killer ended
  std::optional<std::uint64_t> peakMemory;  // bytes
  std::optional<std::uint64_t> cpuTimeNs;
};

// The limits as the options write them, "-run-memory-max 64M, -run-tasks-max 100", or "no limit".
std::string LimitsText(const RunLimits& limits);

enum class CgroupVersion { kV1, kV2 };

class RunCgroups {
 public:
  // Readies the runs' groups of the running process: cgroup v1 where its controllers are mounted (v2 then
  // holds none of them), else v2. The error says why runs can have no group of their own, and, when limits
  // asks for one, what is missing for it.
  static Result<std::unique_ptr<RunCgroups>> ForThisProcess(const RunLimits& limits);
  // The same for a given place; the version picked as above unless one is given.
  static Result<std::unique_ptr<RunCgroups>> Open(const AgentCgroups& found, std::optional<CgroupVersion> version,
                                                  const RunLimits& limits);

  RunCgroups(const RunCgroups&) = delete;
  RunCgroups& operator=(const RunCgroups&) = delete;

  CgroupVersion Version() const { return version_; }
  // Whether the operator set a limit, which a run without its group would not keep.
  bool Limited() const { return limits_.Any(); }
  // The folder holding the runs' groups in the hierarchy of the kill (v2's, or v1's freezer's).
  const std::string& RunsFolder() const { return folders_.front(); }
  // What the start line says of the runs' groups and their limits.
  std::string Description() const;

  // Makes the groups of the run of that name, with the limits; the keeper's CGROUPS argument. Fails with the
  // group that could not be made or limited, having removed what it made. In cgroup v1 the groups made ahead
  // (MakeSpare) are taken when there are some: renamed, they spare the start a group's making in every
  // hierarchy.
  Result<std::string> Make(const std::string& name) const VELTO_EXCLUDES(spareMutex_);
  // Makes a run's groups ahead, for the next Make, after a start (cgroup v1 alone: v2 can't rename a group,
  // and has one hierarchy). A failure leaves the next start to make its own.
  void MakeSpare() const VELTO_EXCLUDES(spareMutex_);
  // What the run took; read once its processes have ended, before Remove.
  RunUsage Usage(const std::string& name) const;
  // Ends every process in the run's groups (bounded: ten seconds for processes that can't end sooner); how
  // many there were.
  int Kill(const std::string& name) const;
  // Ends what is left in the run's groups and removes them; a failure is logged.
  void Remove(const std::string& name) const;
  // Removes the groups of runs that are gone (no record names them): those not in kept, of the journal's form
  // of name, that hold no process (a group with processes may be another agent's run).
  void RemoveGone(const std::vector<std::string>& kept) const VELTO_EXCLUDES(spareMutex_);

 private:
  RunCgroups(CgroupVersion version, std::vector<std::string> folders, std::vector<std::string> controllers,
             const RunLimits& limits)
      : version_(version), folders_(std::move(folders)), controllers_(std::move(controllers)), limits_(limits) {}

  Status Limit(const std::string& name) const;
  // Makes and limits the groups of that name; the keeper's argument.
  Result<std::string> MakeNamed(const std::string& name) const;

  const CgroupVersion version_;
  // The runs' folder in each hierarchy, the kill's first (v2: one), and the controllers the runs' groups have.
  const std::vector<std::string> folders_;
  const std::vector<std::string> controllers_;
  const RunLimits limits_;
  mutable Mutex spareMutex_;
  mutable std::string spare_ VELTO_GUARDED_BY(spareMutex_);  // the groups made ahead; empty for none
};

}  // namespace velto
