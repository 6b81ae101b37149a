#include "runner/run_cgroup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "keeper/cgroup_kill.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cgroups.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The kill of a group ends a process that forks its successor and exits, again and again, in cgroup v1 (the
// freezer) and v2 (cgroup.kill), with no parent of the wanderer's to collect it.
TEST(RunCgroupsTest, TheGroupsKillEndsAWandererThatForksAndExits) {
  for (const CgroupVersion version : {CgroupVersion::kV1, CgroupVersion::kV2}) {
    SCOPED_TRACE(version == CgroupVersion::kV1 ? "v1" : "v2");
    std::string whyNot;
    const auto cgroups = test::TestCgroups::Make(version, whyNot);
    if (!cgroups) GTEST_SKIP() << whyNot;
    const std::string group = cgroups->Folder("freezer");
    const test::TempDir dir;
    dir.Write("wander.sh", "echo $$ >> \"$1\"; sleep 0.01; sh \"$0\" \"$1\" &\n");
    test::Child start({"/bin/sh", "-c",
                       fmt::format("echo $$ > {}/cgroup.procs && exec setsid sh {} {}", group,
                                   (dir / "wander.sh").string(), (dir / "marks").string())});
    pid_t members[16];
    for (int i = 0; i < 200 && CgroupMembers(group.c_str(), members, 16) <= 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_GE(CgroupMembers(group.c_str(), members, 16), 1);
    EXPECT_GE(SignalCgroup(group.c_str(), 0), 1);
    int rounds = 0;
    while (KillCgroupRound(group.c_str()) > 0 && rounds < 100) {
      AwaitCgroupChange(group.c_str(), 100);
      ++rounds;
    }
    EXPECT_EQ(CgroupMembers(group.c_str(), members, 16), 0);
    EXPECT_LT(rounds, 100);
    const auto marked = std::filesystem::file_size(dir / "marks");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(std::filesystem::file_size(dir / "marks"), marked) << "the wanderer went on";
    EXPECT_EQ(KillCgroupRound(group.c_str()), 0) << "an empty group";
  }
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// In cgroup v1 the agent stays where it is; the runs' groups go beneath its own, with the limits.
TEST(RunCgroupsTest, ARunsGroupsHoldTheLimitsAndGoWhenRemoved) {
  std::string whyNot;
  const auto cgroups = test::TestCgroups::Make(CgroupVersion::kV1, whyNot);
  if (!cgroups) GTEST_SKIP() << whyNot;
  AgentCgroups place;
  for (const char* controller : {"freezer", "memory", "pids", "cpu", "cpuacct"}) {
    place.legacy.emplace_back(controller, CgroupPlace{cgroups->Folder(controller), "/test"});
  }
  const RunLimits limits{std::uint64_t{64} << 20, std::uint64_t{1} << 30, 50, 1.5};
  auto runs = RunCgroups::Open(place, std::nullopt, limits);
  ASSERT_TRUE(runs) << runs.error().text;
  EXPECT_EQ((*runs)->Version(), CgroupVersion::kV1);
  EXPECT_EQ((*runs)->Description(),
            fmt::format("Runs each have a cgroup of their own in [{}/runs] (cgroup v1: freezer,memory,pids,cpu,cpuacct), "
                        "-run-memory-max 64M, -runs-memory-max 1G, -run-tasks-max 50, -run-cpu-max 1.5",
                        cgroups->Folder("freezer")));
  EXPECT_EQ(Read(cgroups->Folder("memory") + "/runs/memory.limit_in_bytes"), "1073741824\n");
  auto argument = (*runs)->Make("run-00aa");
  ASSERT_TRUE(argument) << argument.error().text;
  EXPECT_EQ(argument->substr(0, argument->find('\n')), cgroups->Folder("freezer") + "/runs/run-00aa")
      << "the kill's group first";
  const std::string memory = cgroups->Folder("memory") + "/runs/run-00aa";
  EXPECT_EQ(Read(memory + "/memory.limit_in_bytes"), "67108864\n");
  if (std::filesystem::exists(memory + "/memory.memsw.limit_in_bytes")) {
    EXPECT_EQ(Read(memory + "/memory.memsw.limit_in_bytes"), "67108864\n");
  }
  EXPECT_EQ(Read(cgroups->Folder("pids") + "/runs/run-00aa/pids.max"), "50\n");
  EXPECT_EQ(Read(cgroups->Folder("cpu") + "/runs/run-00aa/cpu.cfs_quota_us"), "150000\n");
  const RunUsage usage = (*runs)->Usage("run-00aa");
  EXPECT_EQ(usage.oomKills, 0u);
  EXPECT_EQ(usage.cpuTimeNs, 0u);
  EXPECT_TRUE(usage.peakMemory);
  EXPECT_FALSE((*runs)->Make("run-00aa")) << "a group that is there already is another run's";
  (*runs)->Remove("run-00aa");
  // Groups made ahead are renamed for the next run, with their limits.
  (*runs)->MakeSpare();
  const auto spares = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(cgroups->Folder("pids") + "/runs")) {
      if (entry.path().filename().string().starts_with("spare-")) found.push_back(entry.path());
    }
    return found;
  };
  ASSERT_EQ(spares().size(), 1u);
  ASSERT_TRUE((*runs)->Make("run-00aa"));
  EXPECT_EQ(spares().size(), 0u);
  EXPECT_EQ(Read(cgroups->Folder("pids") + "/runs/run-00aa/pids.max"), "50\n");
  EXPECT_EQ(Read(memory + "/memory.limit_in_bytes"), "67108864\n");
  (*runs)->Remove("run-00aa");
  for (const char* controller : {"freezer", "memory", "pids", "cpu", "cpuacct"}) {
    EXPECT_FALSE(std::filesystem::exists(cgroups->Folder(controller) + "/runs/run-00aa")) << controller;
  }
  // A limit whose hierarchy the agent can't divide is refused, naming it.
  AgentCgroups rooted = place;
  rooted.legacy[2].second.path = "/";
  auto refused = RunCgroups::Open(rooted, std::nullopt, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, fmt::format("-run-tasks-max needs cgroup v1's pids hierarchy: the agent's group in "
                                              "it is the hierarchy's root, {}, not one of its own",
                                              cgroups->Folder("pids")));
  // Without limits, the runs need no pids or cpu hierarchy, whose moves would cost each start.
  auto unlimited = RunCgroups::Open(rooted, std::nullopt, {});
  ASSERT_TRUE(unlimited) << unlimited.error().text;
  auto groups = (*unlimited)->Make("run-00bb");
  ASSERT_TRUE(groups) << groups.error().text;
  EXPECT_EQ(*groups, fmt::format("{0}/runs/run-00bb\n{1}/runs/run-00bb\n{2}/runs/run-00bb", cgroups->Folder("freezer"),
                                 cgroups->Folder("memory"), cgroups->Folder("cpuacct")));
  (*unlimited)->Remove("run-00bb");
}

// In cgroup v2 the agent moves into the leaf agent/ of its group and enables for the runs the controllers that
// the limits need, of those its group is given: a folder laid out as systemd's delegated group stands for it.
TEST(RunCgroupsTest, InCgroupV2TheLimitsTakeTheControllersTheGroupIsGiven) {
  const test::TempDir dir;
  const std::string group = (dir / "unit").string();
  for (const char* folder : {"/agent", "/runs"}) std::filesystem::create_directories(group + folder);
  for (const char* file :
       {"/cgroup.type", "/cgroup.procs", "/cgroup.subtree_control", "/agent/cgroup.procs", "/runs/cgroup.subtree_control"}) {
    std::ofstream{group + file};
  }
  std::ofstream{group + "/cgroup.controllers"} << "cpuset cpu io memory pids hugetlb misc\n";
  if (::geteuid() == 0 && ::setxattr(group.c_str(), "trusted.delegate", "1", 1, 0) != 0) {
    GTEST_SKIP() << "no trusted.delegate on " << group << ": " << std::strerror(errno);
  }
  AgentCgroups place;
  place.unified = CgroupPlace{group, "/system.slice/unit.service"};
  auto runs = RunCgroups::Open(place, CgroupVersion::kV2, RunLimits{std::uint64_t{64} << 20, std::nullopt, 20, std::nullopt});
  ASSERT_TRUE(runs) << runs.error().text;
  EXPECT_EQ((*runs)->Description(), fmt::format("Runs each have a cgroup of their own in [{}/runs] (cgroup v2: "
                                                "memory,pids), -run-memory-max 64M, -run-tasks-max 20",
                                                group));
  EXPECT_EQ(Read(group + "/agent/cgroup.procs"), "0");
  EXPECT_EQ(Read(group + "/cgroup.subtree_control"), "+memory +pids");
  EXPECT_EQ(Read(group + "/runs/cgroup.subtree_control"), "+memory +pids");
}

}  // namespace
}  // namespace velto
