#include "runner/run_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/test_setting.hpp"
#include "base/text.hpp"
#include "config/run_limit_values.hpp"
#include "keeper/cgroup_kill.hpp"

namespace velto {

namespace {

constexpr char kRunsFolder[] = "runs";
constexpr char kAgentLeaf[] = "agent";
constexpr char kRunNamePrefix[] = "run-";
constexpr char kSparePrefix[] = "spare-";
// The scheduler's period for a CPU limit: a run may take its cores' share of each 100 ms.
constexpr std::uint64_t kCpuPeriodUs = 100'000;

bool Contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

Status WriteText(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return FailErrno("open " + path, errno);
  const ssize_t wrote = ::write(fd.Get(), text.data(), text.size());
  if (wrote != static_cast<ssize_t>(text.size())) {
    return FailErrno(fmt::format("write {} to {}", text, path), wrote < 0 ? errno : EIO);
  }
  return {};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether the agent's user may write there, as the kernel would decide for this process.
bool Writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return FailErrno("mkdir " + path, errno);
  return {};
}

// The number that follows key and a blank on a line of a flat-keyed file (memory.events, cpu.stat), or the
// file's whole content when key is empty.
std::optional<std::uint64_t> ReadNumber(const std::string& path, std::string_view key = {}) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  std::string_view value = Trim(*text);
  if (!key.empty()) {
    value = {};
    for (const std::string_view line : SplitFields(*text, "\n")) {
      if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
        value = Trim(line.substr(key.size() + 1));
      }
    }
  }
  return ParseUint64(value);
}

// Whether systemd marked the group as delegated to its unit (Delegate=yes).
bool MarkedDelegated(const std::string& folder) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = {};
    const ssize_t length = ::getxattr(folder.c_str(), name, value, sizeof value - 1);
    if (length == 1 && value[0] == '1') return true;
  }
  return false;
}

}  // namespace

std::string LimitsText(const RunLimits& limits) {
  std::vector<std::string> set;
  if (limits.runMemoryMax) set.push_back("-run-memory-max " + SizeText(*limits.runMemoryMax));
  if (limits.runsMemoryMax) set.push_back("-runs-memory-max " + SizeText(*limits.runsMemoryMax));
  if (limits.runTasksMax) set.push_back(fmt::format("-run-tasks-max {}", *limits.runTasksMax));
  if (limits.runCpuMax) set.push_back(fmt::format("-run-cpu-max {}", *limits.runCpuMax));
  return set.empty() ? "no limit" : fmt::format("{}", fmt::join(set, ", "));
}

namespace {

// The limits that take a controller, with the option that asks for it.
std::vector<std::pair<std::string_view, std::string_view>> ControllersAskedFor(const RunLimits& limits) {
  std::vector<std::pair<std::string_view, std::string_view>> asked;
  if (limits.runMemoryMax) asked.emplace_back("memory", "-run-memory-max");
  if (limits.runsMemoryMax) asked.emplace_back("memory", "-runs-memory-max");
  if (limits.runTasksMax) asked.emplace_back("pids", "-run-tasks-max");
  if (limits.runCpuMax) asked.emplace_back("cpu", "-run-cpu-max");
  return asked;
}

// Why the agent may not make groups in place, or nothing when it may.
std::optional<std::string> WhyNotDivisible(const CgroupPlace& place, CgroupVersion version) {
  if (version == CgroupVersion::kV1 && place.path == "/") {
    return fmt::format("the agent's group in it is the hierarchy's root, {}, not one of its own", place.folder);
  }
  if (version == CgroupVersion::kV2) {
    // The system's root group is the only one without a type; a container's own group has one.
    if (!Exists(place.folder + "/cgroup.type")) return "the agent's cgroup is the system's root group";
    if (::geteuid() == 0 && place.path != "/" && !MarkedDelegated(place.folder)) {
      return fmt::format("the agent's cgroup {} is not delegated to it (systemd's Delegate=yes)", place.path);
    }
    for (const char* file : {"/cgroup.procs", "/cgroup.subtree_control"}) {
      if (!Writable(place.folder + file)) {
        return fmt::format("the agent's cgroup {} is not writable by it (systemd's Delegate=yes)", place.path);
      }
    }
  }
  if (!Writable(place.folder)) return fmt::format("the agent's group {} is not writable by it", place.folder);
  return std::nullopt;
}

std::string RunFolder(const std::string& runsFolder, const std::string& name) { return runsFolder + "/" + name; }

// Removes a run's group, which takes a moment after its last process ended; whether it went.
bool RemoveFolder(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<RunCgroups>> RunCgroups::ForThisProcess(const RunLimits& limits) {
  auto mountinfo = ReadWholeFile("/proc/self/mountinfo");
  auto cgroups = ReadWholeFile("/proc/self/cgroup");
  if (!mountinfo || !cgroups) return Fail("the system shows no cgroup of the agent's");
  // Tests on a host with both kinds of hierarchy ask for the v2 one, which the runs would not use there.
  const std::optional<CgroupVersion> version =
      TestSetting("VELTO_TEST_CGROUP_V2") ? std::optional(CgroupVersion::kV2) : std::nullopt;
  return Open(FindAgentCgroups(*mountinfo, *cgroups), version, limits);
}

Result<std::unique_ptr<RunCgroups>> RunCgroups::Open(const AgentCgroups& found,
                                                     std::optional<CgroupVersion> version, const RunLimits& limits) {
  if (!version) {
    if (!found.legacy.empty()) {
      version = CgroupVersion::kV1;
    } else if (found.unified) {
      version = CgroupVersion::kV2;
    } else {
      return Fail("no cgroup hierarchy is mounted");
    }
  }
  std::vector<std::string> folders, controllers;
  if (*version == CgroupVersion::kV1) {
    if (found.legacy.empty() || found.legacy.front().first != "freezer") {
      return Fail("cgroup v1 has no freezer hierarchy mounted, which a run's kill needs");
    }
    std::vector<std::pair<std::string, std::string>> unusable;  // controller, why
    const auto asked = ControllersAskedFor(limits);
    for (const auto& [controller, place] : found.legacy) {
      // The freezer for the kill, memory and cpuacct for what the run took; pids and cpu for their limits
      // alone: each hierarchy a run is in costs its start a move (about 60 µs here).
      if ((controller == "pids" || controller == "cpu") &&
          std::none_of(asked.begin(), asked.end(), [&](const auto& entry) { return entry.first == controller; })) {
        continue;
      }
      if (auto why = WhyNotDivisible(place, CgroupVersion::kV1)) {
        if (controller == "freezer") return Fail(fmt::format("cgroup v1's freezer hierarchy: {}", *why));
        unusable.emplace_back(controller, *why);
        continue;
      }
      const std::string runs = place.folder + "/" + kRunsFolder;
      const auto same = std::find(folders.begin(), folders.end(), runs);
      if (same == folders.end()) {
        folders.push_back(runs);
        controllers.push_back(controller);
      } else {
        controllers[static_cast<std::size_t>(same - folders.begin())] += "," + controller;
      }
    }
    for (const auto& [controller, option] : asked) {
      const auto held = std::find_if(found.legacy.begin(), found.legacy.end(),
                                     [&](const auto& entry) { return entry.first == controller; });
      if (held == found.legacy.end()) {
        return Fail(fmt::format("{} needs cgroup v1's {} hierarchy, which is not mounted", option, controller));
      }
      for (const auto& [which, why] : unusable) {
        if (which == controller) return Fail(fmt::format("{} needs cgroup v1's {} hierarchy: {}", option, which, why));
      }
    }
    for (const std::string& runs : folders) VELTO_TRY(MakeFolder(runs));
  } else {
    if (!found.unified) return Fail("no cgroup v2 hierarchy is mounted");
    CgroupPlace place = *found.unified;
    // Started in the leaf of a group that is the agent's (systemd's DelegateSubgroup=agent, or a start that an
    // earlier agent's move left there), the agent divides that group.
    if (const std::size_t slash = place.path.rfind('/');
        slash != std::string::npos && slash > 0 && place.path.substr(slash + 1) == kAgentLeaf) {
      const CgroupPlace parent{place.folder.substr(0, place.folder.rfind('/')), place.path.substr(0, slash)};
      if (!WhyNotDivisible(parent, CgroupVersion::kV2)) place = parent;
    }
    if (auto why = WhyNotDivisible(place, CgroupVersion::kV2)) return Fail(*why);
    // Kept in a string of its own: the fields are views into it.
    const std::string offered = ReadWholeFile(place.folder + "/cgroup.controllers").value_or("");
    const std::vector<std::string_view> available = SplitFields(offered, " \n");
    for (const auto& [controller, option] : ControllersAskedFor(limits)) {
      if (!Contains(available, controller)) {
        return Fail(fmt::format("{} needs cgroup v2's {} controller, which the agent's cgroup {} is not given "
                                "(systemd's Delegate=yes)",
                                option, controller, place.path));
      }
    }
    // A group whose children have controllers holds no process itself: the group's processes (the agent,
    // keepers an earlier agent left) move into a leaf of their own.
    const std::string leaf = place.folder + "/" + kAgentLeaf;
    VELTO_TRY(MakeFolder(leaf));
    if (auto members = ReadWholeFile(place.folder + "/cgroup.procs")) {
      for (const std::string_view pid : SplitFields(*members, "\n")) {
        static_cast<void>(WriteText(leaf + "/cgroup.procs", pid));
      }
    }
    VELTO_TRY(WriteText(leaf + "/cgroup.procs", "0"));
    // Only the controllers that the limits need: a group with controllers enabled for its children can take
    // no process, and systemd before version 254 starts the next agent in the unit's group (then in its
    // parent, outside the delegation, should that fail) while an earlier agent's runs go on.
    std::vector<std::string> enabled;
    for (const auto& [controller, option] : ControllersAskedFor(limits)) {
      if (std::find(enabled.begin(), enabled.end(), controller) == enabled.end()) enabled.emplace_back(controller);
    }
    const std::string runs = place.folder + "/" + kRunsFolder;
    std::string enabling;
    for (const std::string& controller : enabled) enabling += (enabling.empty() ? "+" : " +") + controller;
    if (!enabling.empty()) VELTO_TRY(WriteText(place.folder + "/cgroup.subtree_control", enabling));
    VELTO_TRY(MakeFolder(runs));
    if (!enabling.empty()) VELTO_TRY(WriteText(runs + "/cgroup.subtree_control", enabling));
    folders.push_back(runs);
    controllers.push_back(fmt::format("{}", fmt::join(enabled, ",")));
  }
  std::unique_ptr<RunCgroups> made(new RunCgroups(*version, std::move(folders), std::move(controllers), limits));
  if (limits.runsMemoryMax) {
    // All runs' limit stands on the folder that holds their groups.
    const std::size_t memory = static_cast<std::size_t>(
        std::find_if(made->controllers_.begin(), made->controllers_.end(),
                     [](const std::string& held) { return Contains(SplitFields(held, ","), "memory"); }) -
        made->controllers_.begin());
    const std::string& runs = made->folders_[memory];
    const std::string bytes = std::to_string(*limits.runsMemoryMax);
    if (*version == CgroupVersion::kV1) {
      VELTO_TRY(WriteText(runs + "/memory.limit_in_bytes", bytes));
      if (Exists(runs + "/memory.memsw.limit_in_bytes")) {
        VELTO_TRY(WriteText(runs + "/memory.memsw.limit_in_bytes", bytes));
      }
    } else {
      VELTO_TRY(WriteText(runs + "/memory.max", bytes));
      if (Exists(runs + "/memory.swap.max")) VELTO_TRY(WriteText(runs + "/memory.swap.max", "0"));
    }
  }
  return made;
}

std::string RunCgroups::Description() const {
  std::vector<std::string> held;
  for (const std::string& controllers : controllers_) {
    if (!controllers.empty()) held.push_back(controllers);
  }
  return fmt::format("Runs each have a cgroup of their own in [{}] (cgroup {}{}{}), {}", RunsFolder(),
                     version_ == CgroupVersion::kV1 ? "v1" : "v2", held.empty() ? "" : ": ",
                     fmt::join(held, ","), LimitsText(limits_));
}

Status RunCgroups::Limit(const std::string& name) const {
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const std::string group = RunFolder(folders_[i], name);
    const std::vector<std::string_view> held = SplitFields(controllers_[i], ",");
    const bool v1 = version_ == CgroupVersion::kV1;
    if (limits_.runMemoryMax && Contains(held, "memory")) {
      const std::string bytes = std::to_string(*limits_.runMemoryMax);
      VELTO_TRY(WriteText(group + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), bytes));
      // Swap counts in the limit: a run past it is ended, not left to thrash the disk.
      if (v1 && Exists(group + "/memory.memsw.limit_in_bytes")) {
        VELTO_TRY(WriteText(group + "/memory.memsw.limit_in_bytes", bytes));
      } else if (!v1 && Exists(group + "/memory.swap.max")) {
        VELTO_TRY(WriteText(group + "/memory.swap.max", "0"));
      }
    }
    if (limits_.runTasksMax && Contains(held, "pids")) {
      VELTO_TRY(WriteText(group + "/pids.max", std::to_string(*limits_.runTasksMax)));
    }
    if (limits_.runCpuMax && Contains(held, "cpu")) {
      const auto quota = std::max<std::uint64_t>(
          1000, static_cast<std::uint64_t>(std::llround(*limits_.runCpuMax * static_cast<double>(kCpuPeriodUs))));
      if (v1) {
        VELTO_TRY(WriteText(group + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs)));
        VELTO_TRY(WriteText(group + "/cpu.cfs_quota_us", std::to_string(quota)));
      } else {
        VELTO_TRY(WriteText(group + "/cpu.max", fmt::format("{} {}", quota, kCpuPeriodUs)));
      }
    }
  }
  return {};
}

Result<std::string> RunCgroups::Make(const std::string& name) const {
  std::string spare;
  {
    MutexLock lock(spareMutex_);
    spare = std::exchange(spare_, {});
  }
  if (!spare.empty()) {
    std::string argument;
    std::size_t renamed = 0;
    for (; renamed < folders_.size(); ++renamed) {
      const std::string group = RunFolder(folders_[renamed], name);
      if (::rename(RunFolder(folders_[renamed], spare).c_str(), group.c_str()) != 0) break;
      argument += (argument.empty() ? "" : "\n") + group;
    }
    if (renamed == folders_.size()) return argument;
    // What could not be renamed is made afresh; what was goes back to make room.
    for (std::size_t i = 0; i < renamed; ++i) {
      static_cast<void>(::rename(RunFolder(folders_[i], name).c_str(), RunFolder(folders_[i], spare).c_str()));
    }
    Remove(spare);
  }
  return MakeNamed(name);
}

void RunCgroups::MakeSpare() const {
  if (version_ != CgroupVersion::kV1) return;
  {
    MutexLock lock(spareMutex_);
    if (!spare_.empty()) return;
  }
  auto random = RandomHex(8);
  if (!random) return;
  const std::string name = kSparePrefix + *random;
  if (!MakeNamed(name)) return;
  {
    MutexLock lock(spareMutex_);
    if (spare_.empty()) {
      spare_ = name;
      return;
    }
  }
  Remove(name);  // another thread's came first
}

Result<std::string> RunCgroups::MakeNamed(const std::string& name) const {
  std::string argument;
  for (const std::string& runs : folders_) {
    const std::string group = RunFolder(runs, name);
    if (::mkdir(group.c_str(), 0755) != 0) {
      const int error = errno;
      Remove(name);
      return FailErrno("mkdir " + group, error);
    }
    argument += (argument.empty() ? "" : "\n") + group;
  }
  if (auto limited = Limit(name); !limited) {
    Remove(name);
    return std::unexpected(limited.error());
  }
  return argument;
}

RunUsage RunCgroups::Usage(const std::string& name) const {
  RunUsage usage;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const std::string group = RunFolder(folders_[i], name);
    const std::vector<std::string_view> held = SplitFields(controllers_[i], ",");
    if (version_ == CgroupVersion::kV2) {
      if (Contains(held, "memory")) {
        usage.oomKills = ReadNumber(group + "/memory.events", "oom_kill");
        usage.peakMemory = ReadNumber(group + "/memory.peak");
      }
      // The CPU time is counted in every group, with or without the cpu controller.
      if (auto us = ReadNumber(group + "/cpu.stat", "usage_usec")) usage.cpuTimeNs = *us * 1000;
      continue;
    }
    if (Contains(held, "memory")) {
      usage.oomKills = ReadNumber(group + "/memory.oom_control", "oom_kill");
      usage.peakMemory = ReadNumber(group + "/memory.max_usage_in_bytes");
    }
    if (Contains(held, "cpuacct")) usage.cpuTimeNs = ReadNumber(group + "/cpuacct.usage");
  }
  return usage;
}

int RunCgroups::Kill(const std::string& name) const {
  const std::string group = RunFolder(folders_.front(), name);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int first = -1;
  for (;;) {
    const int killed = KillCgroupRound(group.c_str());
    if (first < 0) first = std::max(killed, 0);
    if (killed <= 0 || std::chrono::steady_clock::now() > giveUp) return first;
    AwaitCgroupChange(group.c_str(), 100);
  }
}

void RunCgroups::Remove(const std::string& name) const {
  if (!Exists(RunFolder(folders_.front(), name))) return;
  if (const int ended = Kill(name); ended > 0) {
    VELTO_LOG("Ended {} process{} left in the run's cgroup", ended, ended == 1 ? "" : "es");
  }
  for (const std::string& runs : folders_) {
    const std::string group = RunFolder(runs, name);
    if (!RemoveFolder(group)) VELTO_LOG("Failed to remove the run's cgroup [{}]: {}", group, std::strerror(errno));
  }
}

void RunCgroups::RemoveGone(const std::vector<std::string>& kept) const {
  std::string spare;
  {
    MutexLock lock(spareMutex_);
    spare = spare_;
  }
  int removed = 0;
  for (const std::string& runs : folders_) {
    const UniqueDir folder(::opendir(runs.c_str()));
    if (!folder) continue;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(folder.get())) {
      const std::string_view name = entry->d_name;
      if (entry->d_type == DT_DIR && name.starts_with(kRunNamePrefix) &&
          std::find(kept.begin(), kept.end(), name) == kept.end()) {
        gone.emplace_back(name);
      } else if (entry->d_type == DT_DIR && name.starts_with(kSparePrefix) && name != spare) {
        // An earlier process's groups made ahead: removed, not counted.
        ::rmdir(RunFolder(runs, std::string(name)).c_str());
      }
    }
    for (const std::string& name : gone) {
      const std::string group = RunFolder(runs, name);
      pid_t none[1];
      if (CgroupMembers(group.c_str(), none, 0) == 0 && ::rmdir(group.c_str()) == 0 && runs == folders_.front()) {
        ++removed;
      }
    }
  }
  if (removed > 0) {
    VELTO_LOG("Removed the cgroups of {} run{} that {} gone", removed, removed == 1 ? "" : "s",
              removed == 1 ? "is" : "are");
  }
}

}  // namespace velto
