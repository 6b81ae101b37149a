#include "runner/agent_cgroups.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(AgentCgroupsTest, TheAgentsGroupsAreFoundWhereTheirHierarchiesAreMounted) {
  struct Row {
    const char* name;
    const char* mountinfo;
    const char* cgroup;
    std::optional<std::string> unified;                          // its folder
    std::vector<std::pair<std::string, std::string>> legacy;     // controller, folder
  };
  const Row rows[] = {
      {"v1 controllers beside an empty v2 hierarchy",
       "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
       "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
       "42 36 0:38 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
       "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
       "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
       "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       "9:name=systemd:/\n8:pids:/\n6:freezer:/a\n4:memory:/process_api/b5\n2:cpuacct:/\n1:cpu:/\n0::/\n",
       "/sys/fs/cgroup/unified",
       {{"freezer", "/sys/fs/cgroup/freezer/a"},
        {"memory", "/sys/fs/cgroup/memory/process_api/b5"},
        {"pids", "/sys/fs/cgroup/pids"},
        {"cpu", "/sys/fs/cgroup/cpu"},
        {"cpuacct", "/sys/fs/cgroup/cpuacct"}}},
      {"v2 alone, a systemd unit",
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       "0::/system.slice/velto-agent.service\n",
       "/sys/fs/cgroup/system.slice/velto-agent.service",
       {}},
      {"a container's own group, bind-mounted at the hierarchy's mount point",
       "700 690 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
       "0::/docker/abc\n",
       "/sys/fs/cgroup",
       {}},
      {"a group outside what the mount shows is not there",
       "700 690 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
       "0::/docker/abcd\n",
       std::nullopt,
       {}},
      {"co-mounted controllers, a mount point with a blank",
       "37 36 0:33 / /sys/fs/cgroup/cpu\\040acct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "42 36 0:38 / /sys/fs/cgroup/freezer rw shared:9 master:3 - cgroup cgroup rw,freezer\n",
       "3:cpu,cpuacct:/x:y\n6:freezer:/x:y\n",
       std::nullopt,
       {{"freezer", "/sys/fs/cgroup/freezer/x:y"},
        {"cpu", "/sys/fs/cgroup/cpu acct/x:y"},
        {"cpuacct", "/sys/fs/cgroup/cpu acct/x:y"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AgentCgroups found = FindAgentCgroups(row.mountinfo, row.cgroup);
    EXPECT_EQ(found.unified ? std::optional(found.unified->folder) : std::nullopt, row.unified);
    std::vector<std::pair<std::string, std::string>> legacy;
    for (const auto& [controller, place] : found.legacy) legacy.emplace_back(controller, place.folder);
    EXPECT_EQ(legacy, row.legacy);
  }
}

}  // namespace
}  // namespace velto
