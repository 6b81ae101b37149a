// Where the agent's own cgroups are, as the system shows them: its group in the v2 hierarchy and in the v1
// hierarchy of each controller that the runs use, read from /proc/self/mountinfo and /proc/self/cgroup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// The v1 hierarchies the runs use; the freezer's first, since the kill needs it.
inline constexpr std::string_view kLegacyControllers[] = {"freezer", "memory", "pids", "cpu", "cpuacct"};

// The agent's own group in a hierarchy: the folder of the group, and its path in the hierarchy's tree as
// /proc/self/cgroup writes it.
struct CgroupPlace {
  std::string folder;
  std::string path;
};

struct AgentCgroups {
  std::optional<CgroupPlace> unified;  // none where no v2 hierarchy is mounted, or its mount does not show it
  std::vector<std::pair<std::string, CgroupPlace>> legacy;  // controller, place; in kLegacyControllers' order
};

// From the texts of /proc/self/mountinfo and /proc/self/cgroup. A group that its hierarchy's mount does not
// show (a container's view of a group outside it) is not there.
AgentCgroups FindAgentCgroups(std::string_view mountinfo, std::string_view cgroups);

}  // namespace velto
